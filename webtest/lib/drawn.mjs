// What a person sees of a text: read from the layout, each character's own box (a Range over
// it), not from the markup or its attributes.

// Installs `__drawn(root, part)` in the page. It answers how the first occurrence of `part`
// in the text under `root` is drawn, or null when the text holds no such part:
// - `order`: its characters as they stand on the screen, lines from top to bottom, each from
//   left to right (so "123*45=" drawn as written answers "123*45=", and «=45*123» when its
//   digits were reordered); joiners and other characters drawn as nothing are left out;
// - `shown`: whether every character lies inside the boxes that clip it (an ancestor whose
//   overflow is not visible), i.e. none is cut off or hidden behind an ellipsis.
export const DRAWN = () => {
  window.__drawn = (root, part) => {
    const el = typeof root === "string" ? document.querySelector(root) : root;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const at = [];
    let whole = "";
    for (let n; (n = walker.nextNode()); ) {
      for (let i = 0; i < n.data.length; i++) at.push([n, i]);
      whole += n.data;
    }
    const from = whole.indexOf(part);
    if (from < 0) return null;
    const chars = [];
    for (let i = from; i < from + part.length; i++) {
      // joiners and marks of direction are drawn as nothing
      if (/\p{Cf}/u.test(whole[i])) continue;
      const [node, offset] = at[i];
      const range = document.createRange();
      range.setStart(node, offset);
      range.setEnd(node, offset + 1);
      const box = range.getBoundingClientRect();
      let shown = box.width > 0;
      for (let p = node.parentElement; p && p !== document.documentElement; p = p.parentElement) {
        if (getComputedStyle(p).overflowX === "visible") continue;
        const clip = p.getBoundingClientRect();
        if (box.left < clip.left - 0.5 || box.right > clip.right + 0.5) shown = false;
      }
      chars.push({ c: whole[i], x: box.left + box.width / 2, y: box.top + box.height / 2, h: box.height, shown });
    }
    // characters whose middles are less than half a line apart stand on one line
    const byY = [...chars].sort((a, b) => a.y - b.y);
    let line = 0;
    byY.forEach((ch, i) => {
      if (i && ch.y - byY[i - 1].y > ch.h / 2) line++;
      ch.line = line;
    });
    byY.sort((a, b) => a.line - b.line || a.x - b.x);
    return { order: byY.map((ch) => ch.c).join(""), shown: chars.every((ch) => ch.shown) };
  };
};
