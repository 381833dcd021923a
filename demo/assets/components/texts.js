// The start screen's texts in Slovak and English.

/** Slovak: 1 úloha, 2 to 4 úlohy, otherwise úloh. */
function slovakTaskCount(count) {
  if (count === 1) return "1 úloha";
  if (count >= 2 && count <= 4) return `${count} úlohy`;
  return `${count} úloh`;
}

export const SK = {
  locale: "sk-SK",
  welcome: "Vitajte vo Velmaríne Free 8",
  tagline: "Vaša aplikácia beží na tomto počítači, priamo v prehliadači.",
  running: "Aplikácia beží",
  framework: "Vue",
  clock: "Čas",
  loading: "Načítavam úlohy…",
  tasks: "Úlohy na dnes",
  newTask: "Nová úloha",
  add: "Pridať",
  remove: "Odstrániť",
  save: "Uložiť",
  saving: "Ukladám…",
  saved: "Uložené",
  noTasks: "Žiadne úlohy.",
  taskCount: slovakTaskCount,
  sampleTasks: ["Skontrolovať poštu", "Pripraviť poznámky na stretnutie"],
  pages: "Verzie aplikácie",
};

export const EN = {
  locale: "en-GB",
  welcome: "Welcome to Velmarín Free 8",
  tagline: "Your application runs on this computer, right in the browser.",
  running: "Application running",
  framework: "Vue",
  clock: "Time",
  loading: "Loading tasks…",
  tasks: "Today's tasks",
  newTask: "New task",
  add: "Add",
  remove: "Remove",
  save: "Save",
  saving: "Saving…",
  saved: "Saved",
  noTasks: "No tasks.",
  taskCount: (count) => (count === 1 ? "1 task" : `${count} tasks`),
  sampleTasks: ["Check the mail", "Prepare notes for the meeting"],
  pages: "Versions of the application",
};

/** The five pages of the application, for the navigation. */
export const PAGES = [
  { id: "root", href: "/", label: "Velmarín 8" },
  { id: "sk8", href: "/assets/sk8", label: "Slovensky" },
  { id: "en8", href: "/assets/en8", label: "English" },
  { id: "m_sk8", href: "/assets/m_sk8", label: "Mobil (SK)" },
  { id: "m_en8", href: "/assets/m_en8", label: "Mobile (EN)" },
];
