// Faults on request, for trying out the pages' error and warning handlers:
//   ?demo-error=1  a root component throws an error once it is mounted;
//   ?demo-warn=1   a root component asks for something nobody provides, and Vue warns.
import { inject, onMounted } from "vue";

/** Key that no component provides, so that injecting it makes Vue warn. */
const MISSING_INJECTION = "velmarin-demo-missing-injection";

/** Raises the faults that the page address asks for; call it from a root component's setup. */
export function useDemoFaults() {
  const query = new URLSearchParams(window.location.search);
  if (query.has("demo-warn")) {
    inject(MISSING_INJECTION);
  }
  if (query.has("demo-error")) {
    onMounted(() => {
      throw new Error("demo error requested by ?demo-error");
    });
  }
}
