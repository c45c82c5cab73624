/* Flexbox gap fallback for web views without `gap` in flex layout: each flex container's gaps become
   margins on its children. Does nothing where gaps work, unless the query says legacy=1, which also zeroes
   every real gap so the emulation can be compared with the real thing. Plain ECMAScript 5. */
(function (window, document) {
  'use strict';

  var forced = /(?:^\?|&)legacy=1(?:&|$)/.test(window.location.search);

  function gapsSupported() {
    var probe = document.createElement('div');
    probe.style.cssText =
      'position:absolute;visibility:hidden;display:flex;flex-direction:column;row-gap:1px;padding:0;border:0';
    probe.appendChild(document.createElement('div'));
    probe.appendChild(document.createElement('div'));
    document.documentElement.appendChild(probe);
    var height = probe.scrollHeight;
    document.documentElement.removeChild(probe);
    return height === 1;
  }

  if (gapsSupported() && !forced) return;

  var zeroing = null;
  if (forced) {
    zeroing = document.createElement('style');
    zeroing.textContent =
      '*,*::before,*::after{gap:0!important;row-gap:0!important;column-gap:0!important}';
    (document.head || document.documentElement).appendChild(zeroing);
  }

  var touched = [];
  var pending = false;
  var busy = false;
  var observer = null;
  var autoRules = null; // rules that set an automatic margin, collected once per run

  var SIDES = ['top', 'right', 'bottom', 'left'];
  var OPPOSITE = { top: 'bottom', bottom: 'top', left: 'right', right: 'left' };

  function cap(side) {
    return side.charAt(0).toUpperCase() + side.slice(1);
  }

  function px(value) {
    var n = parseFloat(value);
    return isNaN(n) ? 0 : n;
  }

  function collectRules(rules, out) {
    for (var i = 0; i < rules.length; i++) {
      var rule = rules[i];
      if (rule.type === 1) {
        var sides = {};
        var any = false;
        for (var s = 0; s < SIDES.length; s++) {
          if (rule.style.getPropertyValue('margin-' + SIDES[s]) === 'auto') {
            sides[SIDES[s]] = true;
            any = true;
          }
        }
        if (any) out.push({ selector: rule.selectorText, sides: sides });
      } else if (rule.type === 4) {
        // Media blocks count only while their query matches.
        if (window.matchMedia(rule.media.mediaText).matches) collectRules(rule.cssRules, out);
      }
    }
  }

  function readAutoRules() {
    var out = [];
    var sheets = document.styleSheets;
    for (var i = 0; i < sheets.length; i++) {
      var rules;
      try {
        rules = sheets[i].cssRules;
      } catch (e) {
        continue; // another origin: unreadable
      }
      if (rules) collectRules(rules, out);
    }
    return out;
  }

  // Computed style reports only the used pixel value, so an automatic margin is found in the rules.
  function autoMargin(element, side) {
    if (element.style['margin' + cap(side)] === 'auto') return true;
    var rules = autoRules || readAutoRules();
    for (var i = 0; i < rules.length; i++) {
      if (!rules[i].sides[side]) continue;
      try {
        if (element.matches(rules[i].selector)) return true;
      } catch (e) {
        // a selector this engine rejects
      }
    }
    return false;
  }

  function remember(element, prop) {
    if (!element.__qvGap) {
      element.__qvGap = {};
      touched.push(element);
    }
    if (!element.__qvGap.hasOwnProperty(prop)) element.__qvGap[prop] = element.style[prop];
  }

  function setMargin(element, side, add) {
    var prop = 'margin' + cap(side);
    remember(element, prop);
    element.style[prop] = px(window.getComputedStyle(element)[prop]) + add + 'px';
  }

  function readGaps(box) {
    if (zeroing) zeroing.disabled = true;
    var style = window.getComputedStyle(box);
    var gaps = { row: px(style.rowGap), column: px(style.columnGap) };
    if (zeroing) zeroing.disabled = false;
    return gaps;
  }

  // Children that take part in the flow, in the order flex lays them out: `order` first, then document order.
  function flowItems(box) {
    var entries = [];
    for (var c = box.firstElementChild; c; c = c.nextElementSibling) {
      var style = window.getComputedStyle(c);
      if (style.display === 'none' || style.position === 'absolute' || style.position === 'fixed') continue;
      entries.push({ element: c, order: parseInt(style.order, 10) || 0, index: entries.length });
    }
    entries.sort(function (a, b) {
      return a.order - b.order || a.index - b.index;
    });
    var items = [];
    for (var i = 0; i < entries.length; i++) items.push(entries[i].element);
    return items;
  }

  function applyOne(box) {
    var gaps = readGaps(box);
    if (!gaps.row && !gaps.column) return;

    var style = window.getComputedStyle(box);
    var column = style.flexDirection.indexOf('column') === 0;
    var reversed = style.flexDirection.indexOf('reverse') >= 0;
    var main = column ? gaps.row : gaps.column;
    var cross = column ? gaps.column : gaps.row;
    var end = column ? (reversed ? 'top' : 'bottom') : reversed ? 'left' : 'right';
    var start = OPPOSITE[end];

    var items = flowItems(box);
    if (items.length < 2) return;

    var i;
    var autoEnd = [];
    for (i = 0; i < items.length; i++) autoEnd.push(autoMargin(items[i], end));

    // What the gaps add to each side of each item; setMargin applies the changes as differences.
    var added = [];
    for (i = 0; i < items.length; i++) added.push({ top: 0, right: 0, bottom: 0, left: 0 });
    var target = copyAdds(added);
    if (main) {
      for (i = 0; i < items.length - 1; i++) {
        // An automatic end margin keeps its effect when the gap goes onto the next item instead.
        if (autoEnd[i]) target[i + 1][start] += main;
        else target[i][end] += main;
      }
    }
    shiftMargins(items, added, target);

    if (style.flexWrap === 'nowrap') return;

    var allGaps = copyAdds(added);
    var sizeProp = column ? 'height' : 'width';
    var lines = groupLines(items, column);
    var size = window.getComputedStyle(box)[sizeProp];

    // Taking the gap off a line's end can pull the next item up into that line; regroup until it settles.
    for (var pass = 0; pass < 3; pass++) {
      target = copyAdds(allGaps);
      for (var l = 0; l < lines.length - 1; l++) {
        var last = lines[l][lines[l].length - 1];
        if (main) {
          // A line's last item gets no main gap.
          if (autoEnd[last]) target[last + 1][start] -= main;
          else target[last][end] -= main;
        }
        if (cross) {
          for (var k = 0; k < lines[l].length; k++) target[lines[l][k]][column ? 'right' : 'bottom'] += cross;
        }
      }
      shiftMargins(items, added, target);
      var regrouped = groupLines(items, column);
      if (sameLines(regrouped, lines)) break;
      lines = regrouped;
    }

    // A size driven by the content counted every gap as if on one line; keep the size it had.
    if (window.getComputedStyle(box)[sizeProp] !== size) {
      remember(box, sizeProp);
      box.style[sizeProp] = size;
    }
  }

  function copyAdds(adds) {
    var out = [];
    for (var i = 0; i < adds.length; i++) {
      out.push({ top: adds[i].top, right: adds[i].right, bottom: adds[i].bottom, left: adds[i].left });
    }
    return out;
  }

  function shiftMargins(items, added, target) {
    for (var i = 0; i < items.length; i++) {
      for (var s = 0; s < SIDES.length; s++) {
        var side = SIDES[s];
        var delta = target[i][side] - added[i][side];
        if (delta) setMargin(items[i], side, delta);
        added[i][side] = target[i][side];
      }
    }
  }

  // Lines of a wrapping container by position: left offsets for a column, top offsets for a row.
  function groupLines(items, column) {
    var lines = [];
    var line = null;
    var linePos = 0;
    for (var i = 0; i < items.length; i++) {
      var rect = items[i].getBoundingClientRect();
      var pos = column ? rect.left : rect.top;
      if (!line || Math.abs(pos - linePos) > 1) {
        line = [];
        lines.push(line);
        linePos = pos;
      }
      line.push(i);
    }
    return lines;
  }

  function sameLines(a, b) {
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) {
      if (a[i].length !== b[i].length || a[i][0] !== b[i][0]) return false;
    }
    return true;
  }

  function undo() {
    for (var i = 0; i < touched.length; i++) {
      var saved = touched[i].__qvGap;
      for (var prop in saved) {
        if (saved.hasOwnProperty(prop)) touched[i].style[prop] = saved[prop];
      }
      delete touched[i].__qvGap;
    }
    touched = [];
  }

  function apply() {
    pending = false;
    busy = true;
    try {
      undo();
      autoRules = readAutoRules();
      var all = document.body ? document.body.getElementsByTagName('*') : [];
      var boxes = [];
      for (var i = 0; i < all.length; i++) {
        var display = window.getComputedStyle(all[i]).display;
        if (display === 'flex' || display === 'inline-flex') boxes.push(all[i]);
      }
      for (var b = 0; b < boxes.length; b++) applyOne(boxes[b]);
    } finally {
      autoRules = null;
      if (observer) observer.takeRecords();
      busy = false;
    }
  }

  // A zero-delay timer, never an animation frame: a host's web view may stop animation frames altogether.
  function schedule() {
    if (pending) return;
    pending = true;
    window.setTimeout(apply, 0);
  }

  function displayKey(element) {
    var style = window.getComputedStyle(element);
    return style.display + '|' + style.position;
  }

  function onMutations(records) {
    if (busy) return;
    for (var i = 0; i < records.length; i++) {
      var record = records[i];
      if (record.type !== 'attributes' || record.attributeName !== 'style') {
        schedule();
        continue;
      }
      // Style changes come at meter rate; only a change of display or position can move the layout.
      var element = record.target;
      var key = displayKey(element);
      var seen = element.__qvDisp;
      element.__qvDisp = key;
      if (seen !== undefined && seen !== key) schedule();
    }
  }

  function start() {
    apply();
    if (window.MutationObserver && document.body) {
      observer = new window.MutationObserver(onMutations);
      observer.observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
        attributeFilter: ['class', 'hidden', 'style'],
      });
    }
    window.addEventListener('resize', schedule);
    window.addEventListener('load', schedule);
  }

  window.qvFlexGapShim = { apply: apply, forced: forced };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})(window, document);
