// Root component of the page at /assets/m_sk8: the compact start screen in Slovak.
import StartScreen from "./start-screen.js";
import { useDemoFaults } from "./demo-faults.js";
import { SK } from "./texts.js";

export default {
  name: "AppM8sk",
  components: { StartScreen },
  setup() {
    useDemoFaults();
    return { texts: SK };
  },
  template: `<StartScreen :texts="texts" page="m_sk8" compact />`,
};
