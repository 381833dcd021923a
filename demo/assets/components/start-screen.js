// The start screen that every page shows: a greeting, a live status line, a small task list and
// links to the other pages. With `indicators` it shows the pages' loading indicators while tasks
// load (lds-grid) and save (lds-facebook), and a beating heart while the application runs.
import { computed, onBeforeUnmount, onMounted, ref, version } from "vue";
import { PAGES } from "./texts.js";

/** How long the simulated loading and saving of tasks take, in milliseconds. */
const LOADING_MS = 800;
const SAVING_MS = 700;
const CLOCK_TICK_MS = 1000;

export default {
  name: "StartScreen",
  props: {
    texts: { type: Object, required: true },
    page: { type: String, required: true },
    indicators: { type: Boolean, default: false },
    compact: { type: Boolean, default: false },
  },
  setup(props) {
    const now = ref(new Date());
    const loading = ref(props.indicators);
    const saveState = ref("idle"); // idle, saving or saved
    const tasks = ref(props.indicators ? [] : [...props.texts.sampleTasks]);
    const draft = ref("");
    const timers = [];

    const time = computed(() => now.value.toLocaleTimeString(props.texts.locale));
    const others = computed(() => PAGES.filter((p) => p.id !== props.page));

    function later(ms, action) {
      timers.push(setTimeout(action, ms));
    }

    function addTask() {
      const text = draft.value.trim();
      if (text === "") return;
      tasks.value.push(text);
      draft.value = "";
      saveState.value = "idle";
    }

    function removeTask(index) {
      tasks.value.splice(index, 1);
      saveState.value = "idle";
    }

    function save() {
      saveState.value = "saving";
      later(SAVING_MS, () => (saveState.value = "saved"));
    }

    onMounted(() => {
      const clock = setInterval(() => (now.value = new Date()), CLOCK_TICK_MS);
      timers.push(clock);
      if (loading.value) {
        later(LOADING_MS, () => {
          tasks.value = [...props.texts.sampleTasks];
          loading.value = false;
        });
      }
    });
    // Timeouts and intervals share one set of ids, so clearTimeout stops both kinds.
    onBeforeUnmount(() => timers.forEach((t) => clearTimeout(t)));

    return { now, time, loading, saveState, tasks, draft, others, version, addTask, removeTask, save };
  },
  template: `
    <main data-test="start-screen" :data-page="page"
          :class="compact ? 'p-2' : 'max-w-3xl mx-auto py-4'">
      <header class="flex items-center gap-4 mb-6">
        <img src="/assets/assets/images/favicon.ico" alt="" width="48" height="48" class="rounded-lg">
        <div>
          <h1 class="font-bold text-sky-800" :class="compact ? 'text-2xl' : 'text-4xl'">{{ texts.welcome }}</h1>
          <p class="text-base text-slate-600">{{ texts.tagline }}</p>
        </div>
      </header>

      <div data-test="status" class="flex flex-wrap items-center gap-4 mb-6 text-base text-emerald-700">
        <div v-if="indicators" class="lds-heart text-rose-500" aria-hidden="true"><div></div></div>
        <span class="font-semibold">{{ texts.running }}</span>
        <span>{{ texts.framework }} {{ version }}</span>
        <span>{{ texts.clock }}: <time data-test="clock">{{ time }}</time></span>
      </div>

      <section class="rounded-xl border border-slate-200 bg-white shadow-md mb-6"
               :class="compact ? 'p-3' : 'p-6'">
        <h2 class="font-semibold mb-4">{{ texts.tasks }}</h2>
        <div v-if="loading" data-test="loading" class="flex items-center gap-4 text-sky-700">
          <div class="lds-grid"><div v-for="n in 9" :key="n"></div></div>
          <span>{{ texts.loading }}</span>
        </div>
        <template v-else>
          <p v-if="tasks.length === 0" class="text-slate-500">{{ texts.noTasks }}</p>
          <ul class="space-y-2 mb-4">
            <li v-for="(task, index) in tasks" :key="index" data-test="task"
                class="flex items-center justify-between gap-4 rounded-md bg-slate-50 px-3 py-2">
              <span>{{ task }}</span>
              <button type="button" class="text-sm text-red-700 hover:underline"
                      @click="removeTask(index)">{{ texts.remove }}</button>
            </li>
          </ul>
          <form class="flex flex-wrap gap-2 mb-4" @submit.prevent="addTask">
            <input v-model="draft" data-test="new-task" :aria-label="texts.newTask"
                   :placeholder="texts.newTask"
                   class="flex-1 rounded-md border border-slate-300 px-3 py-1">
            <button type="submit" data-test="add"
                    class="rounded-md bg-sky-700 hover:bg-sky-800 text-white px-4 py-1">{{ texts.add }}</button>
          </form>
          <div class="flex items-center gap-4 text-base">
            <span data-test="task-count" class="text-slate-600">{{ texts.taskCount(tasks.length) }}</span>
            <button type="button" data-test="save" :disabled="saveState === 'saving'"
                    class="rounded-md border border-sky-700 text-sky-700 hover:bg-sky-50 px-4 py-1"
                    @click="save">{{ texts.save }}</button>
            <div v-if="saveState === 'saving'" data-test="saving" class="flex items-center gap-2">
              <div v-if="indicators" class="lds-facebook text-sky-700" aria-hidden="true"><div></div><div></div><div></div></div>
              <span>{{ texts.saving }}</span>
            </div>
            <span v-else-if="saveState === 'saved'" data-test="saved" class="text-emerald-700">{{ texts.saved }}</span>
          </div>
        </template>
      </section>

      <nav class="text-base">
        <h2 class="font-semibold mb-2">{{ texts.pages }}</h2>
        <ul class="flex flex-wrap gap-4">
          <li v-for="other in others" :key="other.id">
            <a :href="other.href" class="text-sky-700 underline hover:text-sky-900">{{ other.label }}</a>
          </li>
        </ul>
      </nav>
    </main>`,
};
