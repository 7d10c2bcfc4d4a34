// What a person would see as a broken layout, measured in the page: an element that reaches past
// the window, content cut off inside a box without an ellipsis, an ellipsis without a tooltip to
// read the rest, and anything lying over a button. Only the top layer is measured: an open
// panel or the large view covers the page beneath it. Pages measured with endless animations (an
// indeterminate bar) must run with reduced motion, which stops them.

// Runs in the page (serialised by Playwright): answers one sentence per problem, once every
// finite animation (a panel sliding in) has ended, so that no box is measured half-way.
async function measure() {
  await Promise.all(document.getAnimations()
    .filter((animation) => animation.effect?.getComputedTiming().iterations !== Infinity)
    .map((animation) => animation.finished.catch(() => {})));
  const width = window.innerWidth;
  const height = window.innerHeight;
  const SLACK = 0.5;
  const problems = [];

  const overlay = document.querySelector('.drawer:not([hidden]) .drawer-panel, .lightbox:not([hidden])');
  const root = overlay || document.body;

  const describe = (element) => {
    const id = element.id ? `#${element.id}` : '';
    const classes = typeof element.className === 'string' && element.className ? `.${element.className.trim().split(/\s+/).join('.')}` : '';
    const text = (element.getAttribute('aria-label') || element.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 40);
    return `<${element.tagName.toLowerCase()}${id}${classes}>${text ? ` "${text}"` : ''}`;
  };
  const scrolls = (value) => value === 'auto' || value === 'scroll';
  const clips = (value) => value !== 'visible';

  // The part of a box left by the ancestors' clipping, up to the root; with `scrollersOnly`, only
  // by ancestors that scroll (what they hide can be scrolled into view; what others hide is lost).
  const visiblePart = (element, scrollersOnly) => {
    const box = element.getBoundingClientRect();
    let [left, top, right, bottom] = [box.left, box.top, box.right, box.bottom];
    for (let at = element.parentElement; at && at !== document.documentElement; at = at.parentElement) {
      const style = getComputedStyle(at);
      const clipX = scrollersOnly ? scrolls(style.overflowX) : clips(style.overflowX);
      const clipY = scrollersOnly ? scrolls(style.overflowY) : clips(style.overflowY);
      if (!clipX && !clipY) continue;
      const edge = at.getBoundingClientRect();
      if (clipX) [left, right] = [Math.max(left, edge.left), Math.min(right, edge.right)];
      if (clipY) [top, bottom] = [Math.max(top, edge.top), Math.min(bottom, edge.bottom)];
    }
    return right - left > SLACK && bottom - top > SLACK ? { left, top, right, bottom } : null;
  };

  const shown = [];
  for (const element of root.querySelectorAll('*')) {
    if (element.closest('.sr-only') || element.closest('svg') !== null && element.tagName.toLowerCase() !== 'svg') continue;
    if (!element.checkVisibility({ visibilityProperty: true })) continue;
    const box = element.getBoundingClientRect();
    if (box.width <= 0 || box.height <= 0) continue;
    shown.push(element);
  }

  for (const element of shown) {
    // Past the window: what no scrolling brings into view.
    const reachable = visiblePart(element, true);
    if (reachable && (reachable.left < -SLACK || reachable.top < -SLACK || reachable.right > width + SLACK || reachable.bottom > height + SLACK)) {
      const box = element.getBoundingClientRect();
      problems.push(`${describe(element)} leaves the window: ${Math.round(box.left)}..${Math.round(box.right)} x ${Math.round(box.top)}..${Math.round(box.bottom)} in ${width} x ${height}`);
    }
    // Cut off sideways: content wider than a box that does not let it show.
    const style = getComputedStyle(element);
    if (clips(style.overflowX) && element.scrollWidth > element.clientWidth + 1) {
      if (style.textOverflow === 'ellipsis') {
        if (!element.closest('[title]')?.getAttribute('title')) problems.push(`${describe(element)} ends in an ellipsis without a tooltip`);
      } else {
        problems.push(`${describe(element)} cuts off its content: ${element.scrollWidth} px in ${element.clientWidth} px`);
      }
    }
  }

  // Over a button: any other element whose painted part meets the button's.
  const buttons = shown.filter((element) => element.matches('button, [role="button"]'));
  const parts = new Map(shown.map((element) => [element, visiblePart(element, false)]));
  for (const button of buttons) {
    const mine = parts.get(button);
    if (!mine) continue;
    for (const other of shown) {
      const theirs = parts.get(other);
      if (!theirs || other === button || other.contains(button) || button.contains(other)) continue;
      const across = Math.min(mine.right, theirs.right) - Math.max(mine.left, theirs.left);
      const down = Math.min(mine.bottom, theirs.bottom) - Math.max(mine.top, theirs.top);
      if (across > 1 && down > 1) problems.push(`${describe(other)} overlaps the button ${describe(button)}`);
    }
  }
  return problems;
}

export function layoutProblems(page) {
  return page.evaluate(measure);
}
