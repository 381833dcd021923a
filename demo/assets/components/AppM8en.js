// Root component of the page at /assets/m_en8: the compact start screen in English.
import StartScreen from "./start-screen.js";
import { useDemoFaults } from "./demo-faults.js";
import { EN } from "./texts.js";

export default {
  name: "AppM8en",
  components: { StartScreen },
  setup() {
    useDemoFaults();
    return { texts: EN };
  },
  template: `<StartScreen :texts="texts" page="m_en8" compact />`,
};
