// Sorts a table by the column whose header button is clicked: ascending
// first, descending on the next click. Cells carry their sort key in
// data-key; numbers sort as numbers and before texts, empty keys last.
"use strict";

function sortKey(cell) {
  const key = cell.dataset.key;
  return key === undefined ? cell.textContent.trim() : key;
}

function compareKeys(a, b) {
  const x = Number(a), y = Number(b);
  const xNumber = a !== "" && !Number.isNaN(x), yNumber = b !== "" && !Number.isNaN(y);
  if (xNumber && yNumber) return x - y;
  if (xNumber !== yNumber) return xNumber ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

function sortBy(table, index, header) {
  const ascending = header.getAttribute("aria-sort") !== "ascending";
  for (const cell of header.parentElement.cells) cell.removeAttribute("aria-sort");
  header.setAttribute("aria-sort", ascending ? "ascending" : "descending");
  const body = table.tBodies[0];
  const rows = Array.from(body.rows, (row) => [sortKey(row.cells[index]), row]);
  rows.sort(([a], [b]) => {
    if ((a === "") !== (b === "")) return a === "" ? 1 : -1;  // empty last either way
    const order = compareKeys(a, b);
    return ascending ? order : -order;
  });
  body.append(...rows.map(([, row]) => row));
}

for (const table of document.querySelectorAll("table.sortable")) {
  Array.from(table.tHead.rows[0].cells).forEach((header, index) => {
    const button = header.querySelector("button");
    if (button) button.addEventListener("click", () => sortBy(table, index, header));
  });
}
