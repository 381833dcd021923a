/*
 * Velmarin demo utility classes: a small generator of Tailwind-style utility classes that runs
 * in the browser. It watches the document for class names, writes a rule for each one it knows
 * into one <style> element, and ignores the rest. The file name is the one the page shells load.
 *
 * Supported (with the usual Tailwind 3 meanings and default theme values):
 *   layout     block inline-block inline flex inline-flex grid hidden relative absolute
 *              overflow-hidden truncate mx-auto w-{n|full|auto} h-{n|full} min-h-screen
 *              max-w-{sm..5xl|prose|full}
 *   flex/grid  flex-{row|col|wrap|1} items-{start|center|end|baseline} justify-{start|center|end|
 *              between} grid-cols-{1..6} gap[-x|-y]-{n} space-{x|y}-{n}
 *   spacing    [-]m{,x,y,t,r,b,l}-{n|px|auto} p{,x,y,t,r,b,l}-{n|px}, n from the 0.25rem scale
 *   text       text-{xs..6xl} text-{left|center|right} text-{colour} font-{normal|medium|semibold|
 *              bold} italic underline no-underline uppercase leading-{none|tight|snug|normal|
 *              relaxed} tracking-{tight|normal|wide|wider}
 *   colours    text-, bg- and border- with white black transparent current and slate red amber
 *              emerald sky rose (shades 50 to 950)
 *   borders    border border-{0|2|4} border-{t|b|l|r} rounded[-{none|sm|md|lg|xl|2xl|full}]
 *   effects    shadow[-{sm|md|lg|none}] opacity-{0|25|50|75|100} cursor-pointer select-none
 *              transition list-{disc|none} list-inside
 *   variants   sm: md: lg: xl: (min-width media queries), hover: focus: active: disabled:,
 *              combinable as in md:hover:bg-sky-700
 * A small base style (box-sizing, no default margins, solid zero-width borders) comes first, as
 * the classes above expect it.
 */
(() => {
  "use strict";

  const BASE_STYLE = `*,::before,::after{box-sizing:border-box;border-width:0;border-style:solid;border-color:#e2e8f0}
html{line-height:1.5;-webkit-text-size-adjust:100%;font-family:ui-sans-serif,system-ui,sans-serif}
body{margin:0;line-height:inherit}
h1,h2,h3,h4,h5,h6{font-size:inherit;font-weight:inherit}
h1,h2,h3,h4,h5,h6,p,ul,ol,figure,blockquote{margin:0}
ul,ol{list-style:none;padding:0}
a{color:inherit;text-decoration:inherit}
button,input{font:inherit;color:inherit;margin:0}
button{background-color:transparent;background-image:none;cursor:pointer;padding:0}
img,svg{display:block;max-width:100%;height:auto}`;

  const PALETTE_SHADES = ["50", "100", "200", "300", "400", "500", "600", "700", "800", "900", "950"];
  const PALETTES = {
    slate: ["#f8fafc", "#f1f5f9", "#e2e8f0", "#cbd5e1", "#94a3b8", "#64748b", "#475569", "#334155",
            "#1e293b", "#0f172a", "#020617"],
    red: ["#fef2f2", "#fee2e2", "#fecaca", "#fca5a5", "#f87171", "#ef4444", "#dc2626", "#b91c1c",
          "#991b1b", "#7f1d1d", "#450a0a"],
    amber: ["#fffbeb", "#fef3c7", "#fde68a", "#fcd34d", "#fbbf24", "#f59e0b", "#d97706", "#b45309",
            "#92400e", "#78350f", "#451a03"],
    emerald: ["#ecfdf5", "#d1fae5", "#a7f3d0", "#6ee7b7", "#34d399", "#10b981", "#059669",
              "#047857", "#065f46", "#064e3b", "#022c22"],
    sky: ["#f0f9ff", "#e0f2fe", "#bae6fd", "#7dd3fc", "#38bdf8", "#0ea5e9", "#0284c7", "#0369a1",
          "#075985", "#0c4a6e", "#082f49"],
    rose: ["#fff1f2", "#ffe4e6", "#fecdd3", "#fda4af", "#fb7185", "#f43f5e", "#e11d48", "#be123c",
           "#9f1239", "#881337", "#4c0519"],
  };
  const NAMED_COLOURS = {
    white: "#fff",
    black: "#000",
    transparent: "transparent",
    current: "currentColor",
  };

  const FONT_SIZES = {
    xs: ["0.75rem", "1rem"],
    sm: ["0.875rem", "1.25rem"],
    base: ["1rem", "1.5rem"],
    lg: ["1.125rem", "1.75rem"],
    xl: ["1.25rem", "1.75rem"],
    "2xl": ["1.5rem", "2rem"],
    "3xl": ["1.875rem", "2.25rem"],
    "4xl": ["2.25rem", "2.5rem"],
    "5xl": ["3rem", "1"],
    "6xl": ["3.75rem", "1"],
  };
  const MAX_WIDTHS = {
    sm: "24rem", md: "28rem", lg: "32rem", xl: "36rem", "2xl": "42rem", "3xl": "48rem",
    "4xl": "56rem", "5xl": "64rem", prose: "65ch", full: "100%",
  };
  const RADII = {
    "": "0.25rem", none: "0", sm: "0.125rem", md: "0.375rem", lg: "0.5rem", xl: "0.75rem",
    "2xl": "1rem", full: "9999px",
  };
  const SHADOWS = {
    "": "0 1px 3px 0 rgb(0 0 0 / 0.1), 0 1px 2px -1px rgb(0 0 0 / 0.1)",
    sm: "0 1px 2px 0 rgb(0 0 0 / 0.05)",
    md: "0 4px 6px -1px rgb(0 0 0 / 0.1), 0 2px 4px -2px rgb(0 0 0 / 0.1)",
    lg: "0 10px 15px -3px rgb(0 0 0 / 0.1), 0 4px 6px -4px rgb(0 0 0 / 0.1)",
    none: "0 0 #0000",
  };
  const BREAKPOINTS = { sm: "640px", md: "768px", lg: "1024px", xl: "1280px" };
  const PSEUDO_CLASSES = { hover: ":hover", focus: ":focus", active: ":active", disabled: ":disabled" };

  // Utilities whose declarations do not depend on a value.
  const FIXED = {
    block: "display:block",
    "inline-block": "display:inline-block",
    inline: "display:inline",
    flex: "display:flex",
    "inline-flex": "display:inline-flex",
    grid: "display:grid",
    hidden: "display:none",
    relative: "position:relative",
    absolute: "position:absolute",
    "overflow-hidden": "overflow:hidden",
    truncate: "overflow:hidden;text-overflow:ellipsis;white-space:nowrap",
    "min-h-screen": "min-height:100vh",
    "flex-row": "flex-direction:row",
    "flex-col": "flex-direction:column",
    "flex-wrap": "flex-wrap:wrap",
    "flex-1": "flex:1 1 0%",
    "items-start": "align-items:flex-start",
    "items-center": "align-items:center",
    "items-end": "align-items:flex-end",
    "items-baseline": "align-items:baseline",
    "justify-start": "justify-content:flex-start",
    "justify-center": "justify-content:center",
    "justify-end": "justify-content:flex-end",
    "justify-between": "justify-content:space-between",
    "text-left": "text-align:left",
    "text-center": "text-align:center",
    "text-right": "text-align:right",
    "font-normal": "font-weight:400",
    "font-medium": "font-weight:500",
    "font-semibold": "font-weight:600",
    "font-bold": "font-weight:700",
    italic: "font-style:italic",
    underline: "text-decoration-line:underline",
    "no-underline": "text-decoration-line:none",
    uppercase: "text-transform:uppercase",
    "leading-none": "line-height:1",
    "leading-tight": "line-height:1.25",
    "leading-snug": "line-height:1.375",
    "leading-normal": "line-height:1.5",
    "leading-relaxed": "line-height:1.625",
    "tracking-tight": "letter-spacing:-0.025em",
    "tracking-normal": "letter-spacing:0",
    "tracking-wide": "letter-spacing:0.025em",
    "tracking-wider": "letter-spacing:0.05em",
    border: "border-width:1px",
    "border-0": "border-width:0",
    "border-2": "border-width:2px",
    "border-4": "border-width:4px",
    "border-t": "border-top-width:1px",
    "border-b": "border-bottom-width:1px",
    "border-l": "border-left-width:1px",
    "border-r": "border-right-width:1px",
    "cursor-pointer": "cursor:pointer",
    "select-none": "user-select:none",
    transition:
      "transition-property:color,background-color,border-color,box-shadow,opacity,transform;" +
      "transition-timing-function:cubic-bezier(0.4,0,0.2,1);transition-duration:150ms",
    "list-disc": "list-style-type:disc",
    "list-none": "list-style-type:none",
    "list-inside": "list-style-position:inside",
  };

  const SPACING_PROPERTIES = {
    m: ["margin"], mx: ["margin-left", "margin-right"], my: ["margin-top", "margin-bottom"],
    mt: ["margin-top"], mr: ["margin-right"], mb: ["margin-bottom"], ml: ["margin-left"],
    p: ["padding"], px: ["padding-left", "padding-right"], py: ["padding-top", "padding-bottom"],
    pt: ["padding-top"], pr: ["padding-right"], pb: ["padding-bottom"], pl: ["padding-left"],
    gap: ["gap"], "gap-x": ["column-gap"], "gap-y": ["row-gap"],
    w: ["width"], h: ["height"],
  };

  // Selector suffix of the space-x/space-y utilities: the gap goes between visible children.
  const BETWEEN_CHILDREN = " > :not([hidden]) ~ :not([hidden])";

  /** The length of a spacing-scale step ("4" is 1rem, "px" is 1px), or nothing. */
  function spacing(step) {
    if (step === "px") return "1px";
    if (!/^(0|[1-9]\d*)(\.5)?$/.test(step)) return undefined;
    const rem = Number(step) / 4;
    return rem === 0 ? "0px" : `${rem}rem`;
  }

  /** The colour a name such as "sky-700" or "white" stands for, or nothing. */
  function colour(name) {
    if (Object.hasOwn(NAMED_COLOURS, name)) return NAMED_COLOURS[name];
    const dash = name.lastIndexOf("-");
    const palette = PALETTES[name.slice(0, dash)];
    const index = PALETTE_SHADES.indexOf(name.slice(dash + 1));
    return palette && index >= 0 ? palette[index] : undefined;
  }

  /** The rule body of one utility (without variants) as {declarations, suffix, rank}, or nothing. */
  function utility(name) {
    if (Object.hasOwn(FIXED, name)) return { declarations: FIXED[name] };

    const negative = name.startsWith("-");
    const bare = negative ? name.slice(1) : name;
    let match = /^(m[xytrbl]?|p[xytrbl]?|gap(?:-[xy])?|w|h)-(.+)$/.exec(bare);
    if (match) {
      const [, key, step] = match;
      const isMargin = key.startsWith("m");
      let length;
      if (step === "auto" && (isMargin || key === "w") && !negative) length = "auto";
      else if (step === "full" && (key === "w" || key === "h") && !negative) length = "100%";
      else length = spacing(step);
      if (length === undefined || (negative && !isMargin)) return undefined;
      if (negative) length = `-${length}`;
      return {
        declarations: SPACING_PROPERTIES[key].map((property) => `${property}:${length}`).join(";"),
        // Shorthands (p-4) come before axes (px-2) and those before sides (pl-1), so that the
        // narrower utility wins whatever the order in which the classes were found.
        rank: key.length === 1 || key === "gap" ? 0 : /^[mp][xy]$/.test(key) ? 1 : 2,
      };
    }
    if (negative) return undefined;

    match = /^space-([xy])-(.+)$/.exec(name);
    if (match && spacing(match[2]) !== undefined) {
      const side = match[1] === "x" ? "margin-left" : "margin-top";
      return { declarations: `${side}:${spacing(match[2])}`, suffix: BETWEEN_CHILDREN };
    }
    match = /^max-w-(.+)$/.exec(name);
    if (match && Object.hasOwn(MAX_WIDTHS, match[1])) {
      return { declarations: `max-width:${MAX_WIDTHS[match[1]]}` };
    }
    match = /^grid-cols-([1-6])$/.exec(name);
    if (match) {
      return { declarations: `grid-template-columns:repeat(${match[1]},minmax(0,1fr))` };
    }
    match = /^opacity-(0|25|50|75|100)$/.exec(name);
    if (match) return { declarations: `opacity:${Number(match[1]) / 100}` };
    match = /^rounded(?:-(.+))?$/.exec(name);
    if (match && Object.hasOwn(RADII, match[1] ?? "")) {
      return { declarations: `border-radius:${RADII[match[1] ?? ""]}` };
    }
    match = /^shadow(?:-(.+))?$/.exec(name);
    if (match && Object.hasOwn(SHADOWS, match[1] ?? "")) {
      return { declarations: `box-shadow:${SHADOWS[match[1] ?? ""]}` };
    }
    match = /^text-(.+)$/.exec(name);
    if (match && Object.hasOwn(FONT_SIZES, match[1])) {
      const [size, lineHeight] = FONT_SIZES[match[1]];
      return { declarations: `font-size:${size};line-height:${lineHeight}` };
    }
    match = /^(text|bg|border)-(.+)$/.exec(name);
    if (match && colour(match[2]) !== undefined) {
      const property = { text: "color", bg: "background-color", border: "border-color" }[match[1]];
      return { declarations: `${property}:${colour(match[2])}` };
    }
    return undefined;
  }

  /** The CSS rule for one class name, variants included, as {css, breakpoint, rank}, or nothing. */
  function rule(className) {
    const parts = className.split(":");
    const name = parts.pop();
    let breakpoint = "";
    let pseudo = "";
    for (const variant of parts) {
      if (Object.hasOwn(BREAKPOINTS, variant) && breakpoint === "") breakpoint = variant;
      else if (Object.hasOwn(PSEUDO_CLASSES, variant)) pseudo += PSEUDO_CLASSES[variant];
      else return undefined;
    }
    const body = utility(name);
    if (body === undefined) return undefined;
    const selector = `.${CSS.escape(className)}${pseudo}${body.suffix ?? ""}`;
    let css = `${selector}{${body.declarations}}`;
    if (breakpoint !== "") css = `@media (min-width:${BREAKPOINTS[breakpoint]}){${css}}`;
    return { css, breakpoint, rank: body.rank ?? 0 };
  }

  // Class names already looked at, with their rule (or null when unknown).
  const rules = new Map();
  let styleElement = null;

  function writeStyles() {
    // Wider breakpoints come later so that they win, as in Tailwind; the sort keeps the order
    // of discovery otherwise.
    const order = ["", ...Object.keys(BREAKPOINTS)];
    const known = [...rules.values()].filter((r) => r !== null);
    known.sort(
      (a, b) => order.indexOf(a.breakpoint) - order.indexOf(b.breakpoint) || a.rank - b.rank);
    if (styleElement === null) {
      styleElement = document.createElement("style");
      styleElement.dataset.generator = "velmarin-utilities";
      (document.head ?? document.documentElement).append(styleElement);
    }
    styleElement.textContent = [BASE_STYLE, ...known.map((r) => r.css)].join("\n");
  }

  /** Records the classes of `element`; returns whether a new one was found. */
  function collect(element) {
    let found = false;
    for (const className of element.classList ?? []) {
      if (!rules.has(className)) {
        rules.set(className, rule(className) ?? null);
        found = true;
      }
    }
    return found;
  }

  function scan(root) {
    let found = root.nodeType === Node.ELEMENT_NODE && collect(root);
    if (root.querySelectorAll) {
      for (const element of root.querySelectorAll("[class]")) found = collect(element) || found;
    }
    return found;
  }

  scan(document.documentElement);
  writeStyles();

  new MutationObserver((records) => {
    let found = false;
    for (const record of records) {
      if (record.type === "attributes") found = collect(record.target) || found;
      for (const node of record.addedNodes) found = scan(node) || found;
    }
    if (found) writeStyles();
  }).observe(document.documentElement, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["class"],
  });
})();
