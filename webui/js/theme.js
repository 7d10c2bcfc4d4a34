// The page's colours: "dark" or "light" on <html>, which app.css reads.

export function applyTheme(theme) {
  document.documentElement.dataset.theme = theme === 'light' ? 'light' : 'dark';
}
