// Root component of the page at /: the start screen in Slovak.
import StartScreen from "./start-screen.js";
import { useDemoFaults } from "./demo-faults.js";
import { SK } from "./texts.js";

export default {
  name: "App",
  components: { StartScreen },
  setup() {
    useDemoFaults();
    return { texts: SK };
  },
  template: `<StartScreen :texts="texts" page="root" />`,
};
