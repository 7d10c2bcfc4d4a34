// Element building. Text only ever goes in through textContent and attributes through
// setAttribute, so a phone's names and messages can never become markup.

const SVG = 'http://www.w3.org/2000/svg';

// h('button', {class: 'primary', type: 'button', onclick: fn}, 'Scan', child, ...)
export function h(tag, attributes, ...children) {
  const element = document.createElement(tag);
  if (attributes) {
    for (const [name, value] of Object.entries(attributes)) {
      if (value === undefined || value === null || value === false) continue;
      if (name.startsWith('on') && typeof value === 'function') {
        element.addEventListener(name.slice(2), value);
      } else if (name === 'class') {
        element.className = value;
      } else if (name === 'text') {
        element.textContent = value;
      } else {
        element.setAttribute(name, value === true ? '' : String(value));
      }
    }
  }
  for (const child of children) append(element, child);
  return element;
}

function append(element, child) {
  if (child === undefined || child === null || child === false) return;
  if (Array.isArray(child)) {
    for (const each of child) append(element, each);
  } else if (child instanceof Node) {
    element.append(child);
  } else {
    element.append(document.createTextNode(String(child)));
  }
}

// An icon of the sprite in icons.svg, hidden from assistive technology.
export function icon(name, className) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', className ? `icon ${className}` : 'icon');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  const use = document.createElementNS(SVG, 'use');
  use.setAttribute('href', `/ui/icons.svg#${name}`);
  svg.append(use);
  return svg;
}

export function setText(element, text) {
  const value = text === undefined || text === null ? '' : String(text);
  if (element.textContent !== value) element.textContent = value;
}

export function show(element, visible) {
  element.hidden = !visible;
}

export function byId(id) {
  return document.getElementById(id);
}

// Replaces an element's children; like h(), skips empty values and flattens lists.
export function fill(element, ...children) {
  element.replaceChildren();
  for (const child of children) append(element, child);
}
