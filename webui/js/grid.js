// The windowed grid: month headers and rows of square cells, of which only the rows near the
// viewport (and the row holding the keyboard cursor) are in the DOM. Layout is a list of row
// offsets computed once per width and filter, so scrolling costs a binary search and a few rows.
//
// The view supplies how a header and a cell look (makeHeader/fillHeader, makeCell/fillCell) and
// what choosing and opening do; the grid owns positions, scrolling, the cursor and the keys.

const GAP = 6;
const HEADER = 48;
const MIN_CELL = 120;
const MAX_CELL = 180;
const OVERSCAN = 2; // rows above and below the viewport
const SETTLE_MS = 140;

export class Grid {
  constructor(scroller, canvas, sticky, view) {
    this.scroller = scroller;
    this.canvas = canvas;
    this.sticky = sticky;
    this.view = view;
    this.library = null;
    this.rows = new Map(); // row number -> element
    this.cells = new Map(); // item index -> cell element
    this.spareCells = []; // cells of rows that left the window, filled again for new ones
    this.cursor = null; // {header: group} or {item: index}
    this.anchor = -1;
    this.width = 0;
    this.settleTimer = 0;
    this.stickyGroup = -1;
    this.stickyParts = view.makeHeader(true);
    sticky.append(this.stickyParts.root);

    scroller.addEventListener('scroll', () => this.onScroll(), { passive: true });
    canvas.addEventListener('click', (event) => this.onClick(event));
    canvas.addEventListener('dblclick', (event) => this.onDoubleClick(event));
    canvas.addEventListener('keydown', (event) => this.onKey(event));
    canvas.addEventListener('focusin', (event) => this.onFocusIn(event));
    this.stickyParts.check.addEventListener('click', () => {
      if (this.stickyGroup >= 0) this.view.toggleGroup(this.stickyGroup);
    });
    new ResizeObserver(() => {
      if (this.scroller.clientWidth !== this.width) this.relayout();
      else if (this.library) this.render();
    }).observe(scroller);
  }

  // A new library or filter: positions are rebuilt and the grid drawn again from the top.
  setLibrary(library, { keepScroll = false } = {}) {
    this.clearRows();
    this.library = library;
    const keep = this.cursor && this.cursor.item !== undefined && library && library.isShown(this.cursor.item);
    if (!keep) this.cursor = null;
    this.anchor = keep ? this.anchor : -1;
    this.layout();
    if (!keepScroll) this.scroller.scrollTop = 0;
    this.render();
    this.scheduleSettle();
  }

  relayout() {
    if (!this.library) return;
    const first = this.firstVisiblePos();
    this.clearRows();
    this.layout();
    if (first >= 0) this.scroller.scrollTop = Math.max(0, this.rowTop[this.rowOfPos(first)] - HEADER);
    this.render();
    this.scheduleSettle();
  }

  clearRows() {
    for (const [row, element] of [...this.rows]) this.removeRow(row, element);
    this.rows.clear();
    this.cells.clear();
  }

  layout() {
    const library = this.library;
    this.width = this.scroller.clientWidth;
    const style = getComputedStyle(this.scroller);
    const inner = Math.max(MIN_CELL, this.width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight));
    let cols = Math.max(1, Math.ceil((inner + GAP) / (MAX_CELL + GAP)));
    while (cols > 1 && (inner - GAP * (cols - 1)) / cols < MIN_CELL) cols -= 1;
    this.cols = cols;
    this.cell = Math.floor((inner - GAP * (cols - 1)) / cols);
    this.rowHeight = this.cell + GAP;
    this.canvas.style.setProperty('--cell', `${this.cell}px`);
    this.canvas.style.setProperty('--cols', String(cols));

    const groups = library ? library.groups : [];
    const order = new Int32Array(library ? library.shown : 0);
    this.posOf = new Int32Array(library ? library.size : 0).fill(-1);
    this.groupStart = new Int32Array(groups.length);
    this.groupRow = new Int32Array(groups.length);
    let rowCount = 0;
    for (const group of groups) rowCount += 1 + Math.ceil(group.items.length / cols);
    this.rowTop = new Float64Array(rowCount + 1);
    this.rowGroup = new Int32Array(rowCount);
    this.rowFirst = new Int32Array(rowCount); // first position of an item row; -1 for a header
    let row = 0;
    let top = 0;
    let pos = 0;
    groups.forEach((group, g) => {
      this.groupStart[g] = pos;
      this.groupRow[g] = row;
      this.rowTop[row] = top;
      this.rowGroup[row] = g;
      this.rowFirst[row] = -1;
      row += 1;
      top += HEADER;
      for (let k = 0; k < group.items.length; k += 1) {
        order[pos + k] = group.items[k];
        this.posOf[group.items[k]] = pos + k;
      }
      for (let k = 0; k < group.items.length; k += cols) {
        this.rowTop[row] = top;
        this.rowGroup[row] = g;
        this.rowFirst[row] = pos + k;
        row += 1;
        top += this.rowHeight;
      }
      pos += group.items.length;
    });
    this.rowTop[rowCount] = top;
    this.order = order;
    this.rowCount = rowCount;
    this.canvas.style.height = `${top + GAP}px`;
    this.canvas.setAttribute('aria-rowcount', String(rowCount));
    this.sticky.hidden = groups.length === 0;
  }

  rowEnd(row) {
    return this.rowFirst[row] < 0 ? this.groupStart[this.rowGroup[row]] : Math.min(
      this.rowFirst[row] + this.cols, this.groupStart[this.rowGroup[row]] + this.library.groups[this.rowGroup[row]].items.length);
  }

  rowOfPos(pos) {
    const g = this.library.groupOf[this.order[pos]];
    return this.groupRow[g] + 1 + Math.floor((pos - this.groupStart[g]) / this.cols);
  }

  // The last row whose top is at or above y.
  rowAt(y) {
    let low = 0;
    let high = this.rowCount - 1;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (this.rowTop[mid] <= y) low = mid;
      else high = mid - 1;
    }
    return Math.max(0, low);
  }

  firstVisiblePos() {
    if (!this.rowCount) return -1;
    for (let row = this.rowAt(this.scroller.scrollTop); row < this.rowCount; row += 1) {
      if (this.rowFirst[row] >= 0) return this.rowFirst[row];
    }
    return -1;
  }

  cursorRow() {
    if (!this.cursor || !this.library) return -1;
    if (this.cursor.header !== undefined) return this.groupRow[this.cursor.header] ?? -1;
    const pos = this.posOf[this.cursor.item];
    return pos >= 0 ? this.rowOfPos(pos) : -1;
  }

  render() {
    if (!this.library || !this.rowCount) {
      this.clearRows();
      return;
    }
    const top = this.scroller.scrollTop;
    const height = this.scroller.clientHeight;
    const from = Math.max(0, this.rowAt(top) - OVERSCAN);
    const to = Math.min(this.rowCount - 1, this.rowAt(top + height) + OVERSCAN);
    const cursorRow = this.cursorRow();
    for (const [row, element] of this.rows) {
      if ((row < from || row > to) && row !== cursorRow) {
        if (element.contains(document.activeElement)) continue;
        this.removeRow(row, element);
      }
    }
    for (let row = from; row <= to; row += 1) if (!this.rows.has(row)) this.addRow(row);
    if (cursorRow >= 0 && !this.rows.has(cursorRow)) this.addRow(cursorRow);
    this.renderSticky(top);
    this.markTabStop();
  }

  addRow(row) {
    const element = document.createElement('div');
    element.setAttribute('role', 'row');
    element.setAttribute('aria-rowindex', String(row + 1));
    element.style.transform = `translateY(${this.rowTop[row]}px)`;
    const g = this.rowGroup[row];
    if (this.rowFirst[row] < 0) {
      element.className = 'grid-row grid-header-row';
      const parts = this.view.makeHeader(false);
      parts.check.dataset.group = String(g);
      parts.root.dataset.group = String(g);
      this.view.fillHeader(parts, this.library.groups[g], g);
      element.append(parts.root);
      element.headerParts = parts;
    } else {
      element.className = 'grid-row grid-item-row';
      for (let pos = this.rowFirst[row], end = this.rowEnd(row); pos < end; pos += 1) {
        const index = this.order[pos];
        const cell = this.spareCells.pop() || this.view.makeCell();
        cell.dataset.index = String(index);
        this.view.fillCell(cell, index);
        this.cells.set(index, cell);
        element.append(cell);
      }
    }
    this.canvas.append(element);
    this.rows.set(row, element);
  }

  removeRow(row, element) {
    if (!element.headerParts) {
      for (const cell of [...element.children]) {
        this.cells.delete(Number(cell.dataset.index));
        cell.tabIndex = -1;
        this.spareCells.push(cell);
      }
    }
    element.remove();
    this.rows.delete(row);
  }

  renderSticky(top) {
    if (!this.library.groups.length) return;
    const g = this.rowGroup[this.rowAt(top)];
    const headerTop = this.rowTop[this.groupRow[g]];
    // The group's own header is still in view: it shows itself.
    this.sticky.classList.toggle('is-idle', headerTop >= top);
    const next = g + 1 < this.library.groups.length ? this.rowTop[this.groupRow[g + 1]] : Infinity;
    const push = Math.min(0, next - top - HEADER);
    this.stickyParts.root.style.transform = push ? `translateY(${push}px)` : '';
    this.stickyGroup = g;
    this.view.fillHeader(this.stickyParts, this.library.groups[g], g);
  }

  // Every rendered cell and header drawn again from the library (choice, saved marks, thumbnails).
  refresh() {
    if (!this.library) return;
    for (const [index, cell] of this.cells) this.view.fillCell(cell, index);
    for (const element of this.rows.values()) {
      if (element.headerParts) {
        const g = Number(element.headerParts.root.dataset.group);
        this.view.fillHeader(element.headerParts, this.library.groups[g], g);
      }
    }
    if (this.stickyGroup >= 0 && this.stickyGroup < this.library.groups.length) {
      this.view.fillHeader(this.stickyParts, this.library.groups[this.stickyGroup], this.stickyGroup);
    }
  }

  refreshItem(index) {
    const cell = this.cells.get(index);
    if (cell) this.view.fillCell(cell, index);
  }

  // Item indexes of the rows that overlap the viewport, in display order.
  indexesInView(limit) {
    const result = [];
    if (!this.library || !this.rowCount) return result;
    const top = this.scroller.scrollTop;
    const from = this.rowAt(top);
    const to = this.rowAt(top + this.scroller.clientHeight);
    for (let row = from; row <= to && result.length < limit; row += 1) {
      if (this.rowFirst[row] < 0) continue;
      for (let pos = this.rowFirst[row], end = this.rowEnd(row); pos < end && result.length < limit; pos += 1) {
        result.push(this.order[pos]);
      }
    }
    return result;
  }

  onScroll() {
    this.render();
    this.scheduleSettle();
  }

  scheduleSettle() {
    clearTimeout(this.settleTimer);
    this.settleTimer = setTimeout(() => this.view.settled(), SETTLE_MS);
  }

  // --- the cursor and the keys ---

  cursorElement() {
    if (!this.cursor) return null;
    if (this.cursor.header !== undefined) {
      const row = this.rows.get(this.groupRow[this.cursor.header]);
      return row && row.headerParts ? row.headerParts.check : null;
    }
    return this.cells.get(this.cursor.item) || null;
  }

  // Exactly one element of the grid is in the Tab order: the cursor, else the first item.
  markTabStop() {
    if (!this.cursor && this.library && this.library.shown) this.cursor = { item: this.order[0] };
    const wanted = this.cursorElement();
    for (const element of this.canvas.querySelectorAll('[tabindex="0"]')) {
      if (element !== wanted) element.tabIndex = -1;
    }
    if (wanted) wanted.tabIndex = 0;
  }

  moveTo(cursor, { focus = true } = {}) {
    this.cursor = cursor;
    const row = this.cursorRow();
    if (row >= 0) this.scrollRowIntoView(row);
    this.render();
    const element = this.cursorElement();
    if (element && focus) element.focus({ preventScroll: true });
    if (cursor.item !== undefined) this.view.cursorMoved(cursor.item);
  }

  scrollRowIntoView(row) {
    const top = this.rowTop[row];
    const bottom = this.rowTop[row + 1];
    const view = this.scroller.scrollTop;
    const height = this.scroller.clientHeight;
    // An item row must clear the sticky header; a header row shows itself.
    const cover = this.rowFirst[row] < 0 ? 0 : HEADER;
    if (top < view + cover) this.scroller.scrollTop = Math.max(0, top - cover);
    else if (bottom > view + height) this.scroller.scrollTop = bottom - height + GAP;
  }

  focusItem(index) {
    if (!this.library || this.posOf[index] < 0) return;
    this.moveTo({ item: index });
  }

  rangeFromAnchor(index) {
    const a = this.posOf[this.anchor];
    const b = this.posOf[index];
    if (a < 0 || b < 0) return [index];
    const result = [];
    for (let pos = Math.min(a, b); pos <= Math.max(a, b); pos += 1) result.push(this.order[pos]);
    return result;
  }

  choose(index, extend) {
    if (extend && this.anchor >= 0) {
      this.view.chooseRange(this.rangeFromAnchor(index));
    } else {
      this.view.toggleItem(index);
      this.anchor = index;
    }
  }

  onClick(event) {
    const check = event.target.closest('.group-check');
    if (check && this.canvas.contains(check)) {
      const g = Number(check.dataset.group);
      this.cursor = { header: g };
      this.markTabStop();
      this.view.toggleGroup(g);
      return;
    }
    const cell = event.target.closest('.cell');
    if (!cell) return;
    const index = Number(cell.dataset.index);
    this.cursor = { item: index };
    this.markTabStop();
    this.choose(index, event.shiftKey);
  }

  onDoubleClick(event) {
    const cell = event.target.closest('.cell');
    if (cell) this.view.open(Number(cell.dataset.index));
  }

  onFocusIn(event) {
    const cell = event.target.closest('.cell');
    if (cell) this.cursor = { item: Number(cell.dataset.index) };
    const check = event.target.closest('.group-check');
    if (check) this.cursor = { header: Number(check.dataset.group) };
    this.markTabStop();
  }

  onKey(event) {
    if (!this.library || !this.library.shown || event.altKey || event.metaKey) return;
    const pageRows = Math.max(1, Math.floor(this.scroller.clientHeight / this.rowHeight) - 1);
    let target = null;
    switch (event.key) {
      case 'ArrowRight': target = this.stepItem(1); break;
      case 'ArrowLeft': target = this.stepItem(-1); break;
      case 'ArrowDown': target = this.stepRow(1); break;
      case 'ArrowUp': target = this.stepRow(-1); break;
      case 'PageDown': target = this.stepRow(pageRows); break;
      case 'PageUp': target = this.stepRow(-pageRows); break;
      case 'Home': target = { item: this.order[0] }; break;
      case 'End': target = { item: this.order[this.order.length - 1] }; break;
      case ' ':
        if (this.cursor && this.cursor.header !== undefined) this.view.toggleGroup(this.cursor.header);
        else if (this.cursor) this.choose(this.cursor.item, event.shiftKey);
        event.preventDefault();
        return;
      case 'Enter':
        if (this.cursor && this.cursor.item !== undefined) {
          this.view.open(this.cursor.item);
          event.preventDefault();
        }
        return;
      default:
        return;
    }
    event.preventDefault();
    if (target) this.moveTo(target);
  }

  stepItem(delta) {
    if (!this.cursor || this.cursor.header !== undefined) {
      const g = this.cursor ? this.cursor.header : 0;
      const pos = delta > 0 ? this.groupStart[g] : this.groupStart[g] - 1;
      return pos >= 0 ? { item: this.order[pos] } : null;
    }
    const pos = this.posOf[this.cursor.item] + delta;
    return pos >= 0 && pos < this.order.length ? { item: this.order[pos] } : null;
  }

  stepRow(delta) {
    const row = this.cursorRow();
    if (row < 0) return { item: this.order[0] };
    const column = this.cursor.item !== undefined ? this.posOf[this.cursor.item] - this.rowFirst[row] : 0;
    const next = Math.max(0, Math.min(this.rowCount - 1, row + delta));
    if (next === row) return null;
    if (this.rowFirst[next] < 0) return { header: this.rowGroup[next] };
    const pos = Math.min(this.rowFirst[next] + column, this.rowEnd(next) - 1);
    return { item: this.order[pos] };
  }
}
