// Root component of the page at /assets/sk8: the start screen in Slovak, with loading indicators.
import StartScreen from "./start-screen.js";
import { useDemoFaults } from "./demo-faults.js";
import { SK } from "./texts.js";

export default {
  name: "App8Sk",
  components: { StartScreen },
  setup() {
    useDemoFaults();
    return { texts: SK };
  },
  template: `<StartScreen :texts="texts" page="sk8" indicators />`,
};
