// Root component of the page at /assets/en8: the start screen in English, with loading indicators.
import StartScreen from "./start-screen.js";
import { useDemoFaults } from "./demo-faults.js";
import { EN } from "./texts.js";

export default {
  name: "App8En",
  components: { StartScreen },
  setup() {
    useDemoFaults();
    return { texts: EN };
  },
  template: `<StartScreen :texts="texts" page="en8" indicators />`,
};
