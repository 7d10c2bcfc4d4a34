// Status changes for screen readers, through the page's one polite live region.

let timer = 0;

export function announce(text) {
  const region = document.getElementById('announcer');
  if (!region) return;
  clearTimeout(timer);
  region.textContent = '';
  // A fresh text node after a tick makes the same sentence be read again.
  timer = setTimeout(() => {
    region.textContent = String(text);
  }, 30);
}
