// The browser agent's page runtime: runs in the isolated world of every shared page, on top of
// the DOM algorithms bundle (__qvPlaywrightDom). It resolves targets, checks actionability,
// pages snapshots, measures the page and waits for conditions. The host calls it through short
// scripts such as "return __browserAgent.pageMap();".
(() => {
  'use strict';
  const G = globalThis;
  // Own properties only: a page element named "__browserAgent" or "__qvPlaywrightDom" is reachable
  // as a window property of this world too, and must neither block nor replace the runtime.
  const own = (name) => Object.prototype.hasOwnProperty.call(G, name);
  if (own('__browserAgent')) return;
  const lib = own('__qvPlaywrightDom') ? G.__qvPlaywrightDom : null;
  const has = (name) => !!lib && typeof lib[name] === 'function';
  const hasAction = (name) => !!lib && !!lib.action && typeof lib.action[name] === 'function';

  let random = '';
  while (random.length < 8) random += Math.floor(Math.random() * 36).toString(36);
  const documentId = Date.now().toString(36) + random;
  let mutations = 0;
  let lastMutation = Date.now();
  const observed = new WeakSet();
  let focusCounter = 0;
  const focusTokens = new WeakMap();
  const cancellers = new Set();
  const snapshots = new Map();

  if (has('configure')) {
    try { lib.configure({ browserName: navigator.userAgent.includes('Chrome/') ? 'chromium' : 'webkit' }); } catch (e) { /* defaults stay */ }
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const fail = (message, retryable = true, code = 'TargetNotReady') => {
    const error = new Error(message);
    error.browserCode = code;
    error.retryable = retryable;
    error.phase = 'prepare';
    error.dispatchState = 'notSent';
    return error;
  };
  // An error whose message names what the page put there (an element's name, its markup): the
  // page's words travel apart, for the host to hand them to the model as the page's content.
  const withPageText = (error, text) => {
    error.pageText = String(text);
    error.pageUrl = location.href;
    return error;
  };
  const verifyFail = (code, message) => {
    const error = fail(message, false, code);
    error.phase = 'verify';
    return error;
  };

  // ---------------------------------------------------------------------------------------------
  // Reports and observation

  const report = (type, message, extra) => {
    try {
      const payload = Object.assign({ type, message }, extra || {});
      if (typeof G.__qvBrowserReport === 'function') G.__qvBrowserReport(JSON.stringify(payload));
      else G.webkit.messageHandlers.browserAgentEvents.postMessage(payload);
    } catch (e) { /* nobody listens */ }
  };

  const onClick = (event) => {
    try {
      let target = event.composedPath()[0];
      if (target && target.tagName === 'LABEL' && target.control) target = target.control;
      if (target && target.tagName === 'INPUT' && String(target.type).toLowerCase() === 'file')
        report('fileInput', 'File input clicked', { accept: target.accept || '', multiple: !!target.multiple });
    } catch (e) { /* not ours to break */ }
  };

  const observe = (root) => {
    if (observed.has(root)) return;
    observed.add(root);
    try {
      new MutationObserver((records) => { mutations += records.length; lastMutation = Date.now(); })
        .observe(root, { childList: true, attributes: true, characterData: true, subtree: true });
    } catch (e) { /* uncountable */ }
    try { root.addEventListener('click', onClick, true); } catch (e) { /* no clicks */ }
    const win = root.nodeType === 9 ? root.defaultView : null;
    if (!win) return;
    // As early as this world exists: a page's own window listener that came first can stop the event.
    guardWindow(win);
    try {
      win.addEventListener('error', (event) => report('error', (event && event.message) || 'Page resource failed'));
      win.addEventListener('unhandledrejection', (event) => {
        const reason = event && event.reason;
        const message = reason && typeof reason === 'object' && 'message' in reason ? String(reason.message) : String(reason == null ? '' : reason);
        report('error', message || 'Unhandled promise rejection');
      });
    } catch (e) { /* no window events */ }
  };

  const frameDocument = (element) => {
    try { return element.contentDocument || null; } catch (e) { return null; }
  };
  const isFrame = (element) => element.tagName === 'IFRAME' || element.tagName === 'FRAME';

  // The document, open shadow roots and same-origin frame documents, depth first, bounded.
  // rootsPartial tells whether the last walk stopped at its bounds before seeing everything.
  let rootsPartial = false;
  const roots = () => {
    const found = [];
    const stack = [document];
    let elements = 0;
    rootsPartial = false;
    while (stack.length) {
      if (found.length >= 100) { rootsPartial = true; return found; }
      const root = stack.pop();
      found.push(root);
      observe(root);
      const children = [];
      const walker = (root.ownerDocument || root).createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (++elements > 30000) { rootsPartial = true; return found; }
        if (node.shadowRoot) children.push(node.shadowRoot);
        if (isFrame(node)) {
          const doc = frameDocument(node);
          if (doc) children.push(doc);
        }
      }
      for (let i = children.length - 1; i >= 0; i--) stack.push(children[i]);
    }
    return found;
  };

  // ---------------------------------------------------------------------------------------------
  // Text, visibility, role and name

  const normalise = (text) => String(text == null ? '' : text).replace(/\s+/g, ' ').trim();
  const truncate = (text, n = 1000) => (text.length > n ? text.slice(0, n) + '…' : text);
  const tagOf = (element) => String(element.tagName || '').toLowerCase();
  const styleOf = (element) => (element.ownerDocument.defaultView || G).getComputedStyle(element);

  const composedText = (node) => {
    const parts = [];
    const stack = [node];
    let visited = 0;
    while (stack.length && visited < 5000) {
      const current = stack.pop();
      visited++;
      if (current.nodeType === 3) { parts.push(current.nodeValue || ''); continue; }
      if (current.nodeType !== 1 && current.nodeType !== 11) continue;
      if (current.nodeType === 1 && ['SCRIPT', 'STYLE', 'TEMPLATE'].includes(current.tagName)) continue;
      let children = current.childNodes;
      if (current.tagName === 'SLOT') {
        const assigned = current.assignedNodes({ flatten: true });
        if (assigned.length) children = assigned;
      } else if (current.nodeType === 1 && current.shadowRoot) {
        children = current.shadowRoot.childNodes;
      }
      for (let i = children.length - 1; i >= 0; i--) stack.push(children[i]);
    }
    return normalise(parts.join(' '));
  };

  const parentOf = (element) => {
    if (element.assignedSlot) return element.assignedSlot;
    if (element.parentElement) return element.parentElement;
    const root = element.getRootNode ? element.getRootNode() : null;
    return root && root.host ? root.host : null;
  };

  const boxVisible = (element) => {
    const r = element.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };

  const visible = (element) => {
    if (!element || element.nodeType !== 1 || !element.isConnected) return false;
    if (has('isVisible')) {
      try { return !!lib.isVisible(element); } catch (e) { return boxVisible(element); }
    }
    for (let e = element; e; e = parentOf(e)) {
      const style = styleOf(e);
      if (style.display === 'none' || style.visibility === 'hidden' || style.visibility === 'collapse' || e.hasAttribute('hidden')) return false;
    }
    return boxVisible(element);
  };

  const disabled = (element) => {
    try { if (element.matches(':disabled')) return true; } catch (e) { /* not a form control */ }
    return !!element.disabled || element.getAttribute('aria-disabled') === 'true';
  };

  const editableNow = (element) => {
    if (element.isContentEditable) return true;
    const tag = tagOf(element);
    if (tag !== 'input' && tag !== 'textarea' && tag !== 'select') return false;
    return !element.readOnly && element.getAttribute('aria-readonly') !== 'true';
  };

  const fallbackRole = (element) => {
    const explicit = normalise(element.getAttribute('role')).split(' ')[0];
    if (explicit) return explicit;
    const tag = tagOf(element);
    if (tag === 'input') {
      const type = String(element.type || 'text').toLowerCase();
      return { button: 'button', submit: 'button', reset: 'button', checkbox: 'checkbox', radio: 'radio', range: 'slider',
        number: 'spinbutton', search: 'searchbox', file: 'button', hidden: '' }[type] ?? 'textbox';
    }
    if (tag === 'a') return element.hasAttribute('href') ? 'link' : '';
    if (tag === 'select') return element.multiple ? 'listbox' : 'combobox';
    if (/^h[1-6]$/.test(tag)) return 'heading';
    const byTag = { button: 'button', textarea: 'textbox', option: 'option', img: 'img', ul: 'list', ol: 'list', li: 'listitem',
      table: 'table', tr: 'row', th: 'columnheader', td: 'cell', nav: 'navigation', main: 'main', header: 'banner',
      footer: 'contentinfo', dialog: 'dialog', progress: 'progressbar', details: 'group', summary: 'button' };
    if (byTag[tag]) return byTag[tag];
    return element.isContentEditable ? 'textbox' : '';
  };

  const fallbackName = (element) => {
    const tag = tagOf(element);
    const labelledBy = normalise(element.getAttribute('aria-labelledby'));
    if (labelledBy) {
      const doc = element.ownerDocument;
      const text = labelledBy.split(' ').map((id) => doc.getElementById(id)).filter(Boolean).map(composedText).join(' ');
      if (normalise(text)) return normalise(text);
    }
    const label = normalise(element.getAttribute('aria-label'));
    if (label) return label;
    if (element.labels && element.labels.length) {
      const text = normalise([...element.labels].map(composedText).join(' '));
      if (text) return text;
    }
    if (tag === 'img' && normalise(element.alt)) return normalise(element.alt);
    if (tag === 'input') {
      const type = String(element.type || '').toLowerCase();
      if (['button', 'submit', 'reset'].includes(type)) return normalise(element.value) || (type === 'submit' ? 'Submit' : '');
    }
    if (tag === 'input' || tag === 'textarea') return normalise(element.placeholder || element.title);
    if (element.isContentEditable) return normalise(element.getAttribute('aria-label') || element.title);
    if (element.shadowRoot || tag === 'slot') return composedText(element);
    return normalise(element.innerText || element.textContent || element.title);
  };

  const roleOf = (element) => {
    if (has('roleOf')) {
      try { return String(lib.roleOf(element) || ''); } catch (e) { /* fallback below */ }
    }
    return fallbackRole(element);
  };

  const nameOf = (element) => {
    if (has('nameOf')) {
      try {
        const name = truncate(normalise(lib.nameOf(element)));
        if (name) return name;
        const tag = tagOf(element);
        if (tag === 'input' || tag === 'textarea') return truncate(normalise(element.placeholder || element.title));
        return name;
      } catch (e) { /* fallback below */ }
    }
    return truncate(fallbackName(element));
  };

  const focusedElement = () => {
    let element = document.activeElement;
    for (let depth = 0; element && depth < 20; depth++) {
      let next = null;
      if (element.shadowRoot && element.shadowRoot.activeElement) next = element.shadowRoot.activeElement;
      else if (isFrame(element)) { const doc = frameDocument(element); next = doc && doc.activeElement; }
      if (!next || next === element) break;
      element = next;
    }
    return element || null;
  };

  const refOf = (element) => {
    if (!element || !has('refOfElement')) return null;
    try { return lib.refOfElement(element) || null; } catch (e) { return null; }
  };

  const tokenOf = (node) => {
    if (!node) return null;
    let token = focusTokens.get(node);
    if (!token) { token = documentId + ':' + ++focusCounter; focusTokens.set(node, token); }
    return token;
  };

  const shortDescription = (node) => {
    if (!node || node.nodeType !== 1) return 'an unknown element';
    let text = '<' + tagOf(node);
    if (node.id) text += '#' + node.id;
    const role = roleOf(node);
    if (role) text += ' role=' + role;
    const name = nameOf(node);
    if (name) text += ' ' + JSON.stringify(truncate(name, 60));
    return text + '>';
  };

  // ---------------------------------------------------------------------------------------------
  // Targets

  const queryAll = (selector) => {
    const matches = [];
    for (const root of roots()) {
      let found;
      try { found = root.querySelectorAll(selector); } catch (e) {
        throw fail('The CSS selector is invalid. Use an exact snapshot ref or a valid unique selector.', false, 'InvalidSelector');
      }
      for (const element of found) matches.push(element);
    }
    return matches;
  };

  const blank = (value) => value == null || String(value).trim() === '';

  // { element, ref } of the target; element is null when nothing is focused.
  const resolve = (target) => {
    target = target || {};
    if (!blank(target.ref)) {
      const ref = String(target.ref);
      if (!lib || !has('resolveRef')) throw fail('The page DOM runtime did not load, so this ref cannot be resolved.', false, 'Unavailable');
      const element = lib.resolveRef(ref);
      if (element) return { element, ref };
      if (has('refWasIssued') && lib.refWasIssued(ref)) {
        const identity = has('issuedIdentity') ? lib.issuedIdentity(ref) : null;
        const found = identity && has('findRefsByRoleAndName') ? lib.findRefsByRoleAndName(identity.role || null, identity.name || null) : null;
        if (found && found.count === 1 && found.refs[0] !== ref)
          throw withPageText(fail('The element this ref points to was removed or replaced by the page. It now has one element with the same role and ' +
            'name (shown in the page content below) at ref=' + found.refs[0] +
            '. That is a candidate, not the approved target: confirm it is the same one before acting, then use the new ref.', false, 'StaleRef'),
            (identity.role || 'element') + ' ' + JSON.stringify(identity.name || ''));
        if (found && found.count > 1)
          throw fail('The element this ref points to was removed or replaced, and ' + found.count +
            ' current elements share its role and name. Read the page and pick the exact one; a name match is not proof of identity.', false, 'StaleRef');
        throw fail('The element this ref points to was removed or replaced by the page. Read the page again to get the ref of the element that is there now; a look-alike is not the approved target.', false, 'StaleRef');
      }
      throw fail('That element ref belongs to an earlier document or was never issued by this page. Read the page again before acting.', false, 'StaleRef');
    }
    if (!blank(target.selector)) {
      const matches = queryAll(String(target.selector));
      if (matches.length > 1) throw fail('Selector matched ' + matches.length + ' elements; use a unique selector or a snapshot ref.', false, 'AmbiguousTarget');
      if (!matches.length) throw fail('Selector matched 0 elements yet; the page may still be rendering.');
      const ref = refOf(matches[0]);
      if (!ref) throw fail('That element is not part of the current page snapshot, so it has no ref to approve or verify. Read the page and use the ref it lists.', false);
      return { element: matches[0], ref };
    }
    if (!blank(target.role) || !blank(target.name)) {
      const role = blank(target.role) ? null : String(target.role).trim();
      const name = blank(target.name) ? null : String(target.name);
      if (!has('findRefsByRoleAndName')) throw fail('Semantic targeting is unavailable on this page.', false);
      const description = (role || 'element') + (name != null ? ' ' + JSON.stringify(name) : '');
      const found = lib.findRefsByRoleAndName(role, name);
      if (!found || !found.count) throw fail('No ' + description + ' is in the current snapshot. Read the page first; it may still be rendering.');
      if (found.count > 1) throw fail(found.count + ' elements match ' + description + '. Pass the exact ref instead: a name match is not proof of identity.', false);
      const element = lib.resolveRef(found.refs[0]);
      if (!element) throw fail('The matched element is no longer in the document. Read the page again.', false);
      return { element, ref: found.refs[0] };
    }
    const element = focusedElement();
    return { element, ref: element ? refOf(element) : null };
  };

  // ---------------------------------------------------------------------------------------------
  // Geometry across frames

  const checkFrameGeometry = (frame) => {
    for (let e = frame; e; e = parentOf(e)) {
      const style = styleOf(e);
      const rotate = style.rotate && style.rotate !== 'none' ? parseFloat(style.rotate) : 0;
      if ((style.perspective && style.perspective !== 'none') || (rotate && rotate !== 0)) throw new Error('Rotated or perspective iframe geometry is unsupported.');
      if (style.scale && style.scale !== 'none' && style.scale.split(' ').some((v) => parseFloat(v) <= 0)) throw new Error('Mirrored iframe geometry is unsupported.');
      if (style.transform && style.transform !== 'none') {
        const m = /^matrix\(([^)]*)\)$/.exec(style.transform);
        const v = m ? m[1].split(',').map(Number) : null;
        if (!v || !(v[0] > 0) || !(v[3] > 0) || Math.abs(v[1]) > 1e-8 || Math.abs(v[2]) > 1e-8) throw new Error('Non-axis-aligned iframe geometry is unsupported.');
      }
    }
  };

  // Frame elements from the element's own document up to this one.
  const framePath = (element) => {
    const path = [];
    let doc = element.ownerDocument;
    for (let depth = 0; doc && doc !== document; depth++) {
      let frame = null;
      try { frame = doc.defaultView && doc.defaultView.frameElement; } catch (e) { frame = null; }
      if (!frame || depth >= 20) throw new Error('Cross-origin frames are not supported.');
      checkFrameGeometry(frame);
      path.push(frame);
      doc = frame.ownerDocument;
    }
    return path;
  };

  const throughFrame = (frame, x, y) => {
    const r = frame.getBoundingClientRect();
    const scaleX = frame.offsetWidth ? r.width / frame.offsetWidth : 1;
    const scaleY = frame.offsetHeight ? r.height / frame.offsetHeight : 1;
    return { x: r.left + (frame.clientLeft + x) * scaleX, y: r.top + (frame.clientTop + y) * scaleY, scaleX, scaleY };
  };

  const topRect = (element) => {
    const r = element.getBoundingClientRect();
    let x = r.left, y = r.top, width = r.width, height = r.height;
    for (const frame of framePath(element)) {
      const p = throughFrame(frame, x, y);
      x = p.x; y = p.y; width *= p.scaleX; height *= p.scaleY;
    }
    return { x, y, width, height };
  };

  const scrollTo = (element) => {
    const options = { block: 'center', inline: 'center', behavior: 'instant' };
    element.scrollIntoView(options);
    for (const frame of framePath(element)) frame.scrollIntoView(options);
  };

  const contains = (ancestor, node) => {
    for (let e = node; e; e = parentOf(e)) if (e === ancestor) return true;
    return false;
  };

  const elementAt = (doc, x, y) => {
    let hit = doc.elementFromPoint(x, y);
    for (let depth = 0; hit && hit.shadowRoot && depth < 50; depth++) {
      const inner = hit.shadowRoot.elementFromPoint(x, y);
      if (!inner || inner === hit) break;
      hit = inner;
    }
    return hit;
  };

  const hits = (element, x, y) => contains(element, elementAt(element.ownerDocument, x, y));

  // ---------------------------------------------------------------------------------------------
  // Description, preparation, verification

  // The control an activation of this element reaches: itself or the control it sits in, and
  // for a label the control it labels, wherever that is on the page; null when there is none.
  const activatorOf = (element) => {
    for (let e = element; e; e = parentOf(e)) {
      if (e.nodeType !== 1) continue;
      if (['button', 'a', 'input', 'summary'].includes(tagOf(e))) return e;
      if (['button', 'link', 'menuitem'].includes(roleOf(e))) return e;
      if (tagOf(e) === 'label') {
        let control = null;
        try { control = e.control; } catch (error) { control = null; }
        if (control) return control;
      }
    }
    return null;
  };
  const actionElementOf = (element) => activatorOf(element) || element;

  const formOf = (element) => {
    if (element.form) return element.form;
    for (let e = parentOf(element); e; e = parentOf(e)) if (tagOf(e) === 'form') return e;
    return null;
  };

  // The text a control shows, which can differ from the name it gives assistive technology.
  const shownTextOf = (element) => {
    const tag = tagOf(element);
    if (tag === 'input') {
      const type = String(element.type || '').toLowerCase();
      if (['button', 'submit', 'reset'].includes(type)) return truncate(normalise(element.value));
      if (type === 'image') return truncate(normalise(element.alt || element.value));
      return '';
    }
    if (tag === 'textarea' || tag === 'select') return '';
    return truncate(normalise(renderedTextOf(element).text));
  };

  // Whether a control shows something whose text cannot be read here.
  const unreadableText = (element) => !['input', 'textarea', 'select'].includes(tagOf(element)) && renderedTextOf(element).unreadable;
  const writtenTextOf = (element) => ['input', 'textarea', 'select'].includes(tagOf(element)) ? '' : truncate(normalise(renderedTextOf(element, true).text));

  // The string a content property draws: its quoted strings and attr() values.
  const generatedText = (element, content) => {
    let out = '';
    const token = /"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|attr\(\s*([\w-]+)\s*\)/g;
    const unescape = (text) => text.replace(/\\([0-9a-fA-F]{1,6})\s?|\\(.)/g, (m, hex, ch) => (hex ? String.fromCodePoint(parseInt(hex, 16)) : ch));
    for (let m = token.exec(content); m; m = token.exec(content)) {
      if (m[3]) out += element.getAttribute(m[3]) || '';
      else out += unescape(m[1] != null ? m[1] : m[2]);
    }
    return out;
  };

  // The browser's own counter styles: they draw numbers, letters and bullets, never words.
  const kCounterStyles = new Set(['none', 'disc', 'circle', 'square', 'disclosure-open', 'disclosure-closed', 'decimal', 'decimal-leading-zero',
    'lower-roman', 'upper-roman', 'lower-alpha', 'upper-alpha', 'lower-latin', 'upper-latin', 'lower-greek', 'arabic-indic', 'armenian',
    'lower-armenian', 'upper-armenian', 'bengali', 'cambodian', 'khmer', 'cjk-decimal', 'cjk-earthly-branch', 'cjk-heavenly-stem', 'cjk-ideographic',
    'devanagari', 'ethiopic-numeric', 'georgian', 'gujarati', 'gurmukhi', 'hebrew', 'hiragana', 'hiragana-iroha', 'japanese-formal',
    'japanese-informal', 'kannada', 'katakana', 'katakana-iroha', 'korean-hangul-formal', 'korean-hanja-formal', 'korean-hanja-informal', 'lao',
    'malayalam', 'mongolian', 'myanmar', 'oriya', 'persian', 'simp-chinese-formal', 'simp-chinese-informal', 'tamil', 'telugu', 'thai', 'tibetan',
    'trad-chinese-formal', 'trad-chinese-informal', 'urdu']);

  // Tags that can carry a shadow root, and so a closed one this world cannot open.
  const kShadowHosts = new Set(['article', 'aside', 'blockquote', 'body', 'div', 'footer', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header', 'main', 'nav', 'p', 'section', 'span']);

  // A control's text as a person sees it: its rendered text nodes and generated content in
  // order, hidden ones left out, with bidi overrides of its styles spelled as the control
  // characters that do the same, so the host reads the text in display order. A part that shows
  // something this world cannot read (a closed shadow root) makes it unreadable.
  // Answers hold for the current task only: the page cannot change between them.
  // With written, everything the element draws or would draw, hidden parts included, in the
  // order drawn (bidi overrides and generated content as rendered).
  let renderedCache = null;
  const renderedTextOf = (element, written) => {
    const cacheKey = written ? 'written' : 'shown';
    if (renderedCache && renderedCache[cacheKey].has(element)) return renderedCache[cacheKey].get(element);
    if (!renderedCache) {
      renderedCache = { shown: new WeakMap(), written: new WeakMap() };
      setTimeout(() => { renderedCache = null; }, 0);
    }
    const judge = written ? { textHidden: () => false, hiddenChain: () => false, pseudoHidden: () => false } : concealment();
    const range = element.ownerDocument.createRange();
    const parts = [];
    let unreadable = false, visited = 0;
    // Generated content as drawn; a counter in a style of the page's own is unreadable.
    const pseudoContent = (node, content) => {
      for (const m of content.matchAll(/counters?\(\s*[\w-]+\s*(?:,\s*(?:"[^"]*"|'[^']*')\s*)?(?:,\s*([\w-]+)\s*)?\)/g))
        if (m[1] && !kCounterStyles.has(m[1])) unreadable = true;
      return generatedText(node, content);
    };
    const pseudoText = (node, pseudo) => {
      const style = (node.ownerDocument.defaultView || G).getComputedStyle(node, pseudo);
      if (!style || !style.content || style.content === 'none' || style.content === 'normal' || judge.pseudoHidden(node, pseudo)) return '';
      return pseudoContent(node, style.content);
    };
    const shows = (node) => {
      const r = node.getBoundingClientRect();
      return r.width >= 1 && r.height >= 1;
    };
    // Whether a child covers at least half of its host: a dot it slots leaves room for more.
    const fills = (child, host) => {
      const c = child.getBoundingClientRect(), h = host.getBoundingClientRect();
      const w = Math.min(c.right, h.right) - Math.max(c.left, h.left), t = Math.min(c.bottom, h.bottom) - Math.max(c.top, h.top);
      return w > 0 && t > 0 && w * t * 2 >= h.width * h.height;
    };
    // An inline box is as wide as what it holds; its own content narrower by more than a letter
    // means something else is drawn inside it.
    const widerThanItsOwn = (host, style) => {
      const r = host.getBoundingClientRect();
      const inner = r.width - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0) -
        (parseFloat(style.borderLeftWidth) || 0) - (parseFloat(style.borderRightWidth) || 0);
      const own = host.ownerDocument.createRange();
      own.selectNodeContents(host);
      const rects = [...own.getClientRects()].filter((b) => b.width > 0 && b.height > 0);
      const width = rects.length ? Math.max(...rects.map((b) => b.right)) - Math.min(...rects.map((b) => b.left)) : 0;
      return inner - width > Math.max(4, (parseFloat(style.fontSize) || 16) / 2);
    };
    // The text a list item's marker draws: its content, or a list style that is a string. A
    // counter style of the page's own (@counter-style) can draw any words: unreadable.
    const markerText = (node, style) => {
      if (!/list-item/.test(style.display)) return '';
      const marker = (node.ownerDocument.defaultView || G).getComputedStyle(node, '::marker');
      if (marker && marker.content && marker.content !== 'normal' && marker.content !== 'none')
        return judge.pseudoHidden(node, '::marker') ? '' : pseudoContent(node, marker.content);
      const type = style.listStyleType || '';
      if (/^["']/.test(type)) return generatedText(node, type);
      if (!kCounterStyles.has(type)) unreadable = true;
      return '';
    };
    const visit = (node) => {
      if (++visited > 5000) { unreadable = true; return; }
      if (node.nodeType === 3) {
        if (/\S/.test(node.nodeValue || '') && !judge.textHidden(node, range, true)) parts.push(node.nodeValue);
        return;
      }
      if (node.nodeType !== 1 && node.nodeType !== 11) return;
      let children = node.childNodes;
      if (node.nodeType === 1) {
        if (['SCRIPT', 'STYLE', 'TEMPLATE', 'NOSCRIPT'].includes(node.tagName)) return;
        const style = styleOf(node);
        if ((style.display === 'none' && !written) || judge.hiddenChain(node)) return;
        const override = /override/.test(style.unicodeBidi);
        if (override) parts.push(style.direction === 'rtl' ? '\u202E' : '\u202D');
        const before = parts.length;
        // Inline boxes sit inside the words around them ("P<b>a</b>y" draws "Pay"); other boxes
        // start and end a run of text.
        const gap = /^(inline|contents|ruby)/.test(style.display) && node.tagName !== 'BR' ? '' : ' ';
        parts.push(gap, markerText(node, style), pseudoText(node, '::before'));
        if (node.tagName === 'SLOT') {
          const assigned = node.assignedNodes({ flatten: true });
          if (assigned.length) children = assigned;
        } else if (node.shadowRoot) {
          children = node.shadowRoot.childNodes;
        }
        for (const child of children) visit(child);
        parts.push(pseudoText(node, '::after'), gap);
        // A host this world cannot open draws what its closed root holds, whatever it is painted
        // with: unreadable when nothing of its own fills it, or when it is wider than what it
        // shows of its own.
        if (!node.shadowRoot && (kShadowHosts.has(tagOf(node)) || tagOf(node).includes('-')) && shows(node)) {
          const drewText = parts.slice(before).join('').trim().length > 0;
          if ((!drewText && ![...node.children].some((child) => fills(child, node))) || (style.display === 'inline' && widerThanItsOwn(node, style)))
            unreadable = true;
        }
        if (override) parts.push('\u202C');
        return;
      }
      for (const child of children) visit(child);
    };
    try { visit(element); } catch (e) { unreadable = true; }
    const result = { text: parts.join(''), unreadable };
    renderedCache[cacheKey].set(element, result);
    return result;
  };

  const submitTypeOf = (e) => String(e.getAttribute('type') || (tagOf(e) === 'button' ? 'submit' : '')).toLowerCase();
  const isSubmitter = (e) => (tagOf(e) === 'button' && submitTypeOf(e) === 'submit') || (tagOf(e) === 'input' && ['submit', 'image'].includes(submitTypeOf(e)));

  // The buttons that send the form, in tree order: its own and those outside it tied to it by
  // form=, which the form's element list has too (image buttons it leaves out).
  const submittersOf = (form) => {
    const found = [];
    const doc = form.ownerDocument;
    const scope = form.getRootNode ? form.getRootNode() : doc;
    for (const e of (scope.querySelectorAll ? scope : doc).querySelectorAll('button,input,[role=button]')) {
      if (found.length >= 200) break;
      const owned = e.form === form || (!('form' in e) && contains(form, e));
      if (owned && (isSubmitter(e) || roleOf(e) === 'button')) found.push(e);
    }
    return found;
  };

  // Whether activating the control sends its form, and the address the form goes to then. A
  // field sends it through implicit submission: by the form's default button, with that button's
  // formaction.
  const submission = (action) => {
    const form = action.form || formOf(action);
    if (!form) return { submits: false, formAction: null, form: null, submitter: null };
    const submits = isSubmitter(action);
    const submitter = submits ? action : submittersOf(form).find(isSubmitter) || null;
    // The attribute, not the property: a field named "action" shadows the form's property.
    const raw = (submitter && submitter.getAttribute('formaction')) || form.getAttribute('action') || '';
    let formAction = null;
    try { formAction = new URL(raw, action.ownerDocument.baseURI).href; } catch (e) { formAction = raw; }
    return { submits, formAction, form, submitter };
  };

  // What the form sends as it stands, files by name and size: an approval holds for this data.
  // Read field by field: building a FormData would fire the page's formdata listeners. Without
  // the field passed as except: what typing into it must leave as it was.
  // Fields whose values a question must not show: passwords, card numbers and codes.
  const secretField = (e) => String(e.type || '').toLowerCase() === 'password' ||
    /(^|\s)(cc-number|cc-csc|cc-exp|cc-exp-month|cc-exp-year|current-password|new-password|one-time-code)(\s|$)/.test(String(e.getAttribute('autocomplete') || '').toLowerCase());

  // A form's own fields, those tied to it by form= included; read through the prototype, as a
  // field named "elements" shadows the property.
  const formElementsGetter = Object.getOwnPropertyDescriptor(HTMLFormElement.prototype, 'elements').get;
  const fieldsOf = (form) => { try { return [...formElementsGetter.call(form)]; } catch (e) { return []; } };
  // Whether the form sends a password, a one-time code or a card: signing in or paying.
  const sendsCredentials = (form) => !!form && fieldsOf(form).some((e) => ['input'].includes(tagOf(e)) && !disabled(e) && secretField(e));
  // Whether a password, code or card the agent typed is left for the page's code to send: a press
  // whose handler fetches it signs in without any form. Those of the form the press sends are
  // judged with that form. typed: the field the agent is about to type into.
  // Any document the page's code reaches counts, so the fields are kept, not looked up.
  const typedByAgent = new Set();
  const secretsInReach = (sentForm, typed) => [...typedByAgent, ...(typed ? [typed.field] : [])].some((e) => e.isConnected && !disabled(e) &&
    secretField(e) && !(sentForm && fieldsOf(sentForm).includes(e)) && String((typed && typed.field === e ? typed.text : e.value) || '') !== '');

  // A value of a form's entry list as formDataOf writes it.
  const entryValue = (v) => typeof v === 'string' ? v.replace(/\r\n?/g, '\n') : ['file', v.name, v.size];
  // What the form's own custom elements (form-associated, their values held where only the page's
  // code reaches) put into its entry list: read through an entry list of the form, which the
  // browser fills as a submission would. Only forms that have them: building one lets the
  // page's formdata listeners run.
  const customFieldEntries = (form, native) => {
    const names = new Set(fieldsOf(form).filter((e) => tagOf(e).includes('-') && e.getAttribute('name') && !disabled(e)).map((e) => e.getAttribute('name')));
    if (!names.size) return [];
    let data;
    try { data = new FormData(form); } catch (e) { return [[[...names][0], ['unreadable']]]; }
    return [...data].filter(([name]) => names.has(name) && !native.has(name)).map(([name, value]) => [name, entryValue(value)]);
  };

  // An approved press that sends a form sends what the question showed. The browser builds the
  // entry list and lets the page's formdata listeners change it; the form is taken out of the
  // document while they run, which stops the submission, and put back only when the list as it
  // stands after them is what was approved. A listener that stops the event leaves it out.
  let sendGuard = null, sendRefused = false;
  const guardedWindows = new WeakSet();
  const guardWindow = (win) => {
    if (guardedWindows.has(win)) return;
    guardedWindows.add(win);
    try { win.addEventListener('formdata', onFormData, true); } catch (e) { /* no form events */ }
  };
  const entriesKey = (list, submitter) => {
    const image = submitter && tagOf(submitter) === 'input' && submitTypeOf(submitter) === 'image';
    const coordinates = image ? [submitter.name ? submitter.name + '.x' : 'x', submitter.name ? submitter.name + '.y' : 'y'] : [];
    return JSON.stringify(list.filter(([name, value]) => !coordinates.includes(name) && !(Array.isArray(value) && value[0] === 'file' && !value[1] && !value[2]))
      .map(([name, value]) => JSON.stringify([name, typeof value === 'string' ? value.replace(/\r\n?/g, '\n') : value])).sort());
  };
  const onFormData = (event) => {
    const guard = sendGuard;
    if (!guard || event.target !== guard.form) return;
    sendGuard = null;
    const form = guard.form, parent = form.parentNode, next = form.nextSibling;
    if (!parent) return;
    const putBack = () => { if (!form.isConnected) parent.insertBefore(form, next && next.parentNode === parent ? next : null); };
    const check = () => {
      const same = entriesKey([...event.formData].map(([name, value]) => [name, entryValue(value)]), guard.submitter) === guard.expected;
      sendRefused = !same;
      if (same) putBack(); else if (form.isConnected) form.remove();
    };
    sendRefused = true;
    form.remove();
    form.addEventListener('formdata', check, { once: true });
    (form.ownerDocument.defaultView || G).addEventListener('formdata', check, { once: true });
    setTimeout(putBack, 0);
  };
  const armSendGuard = (element) => {
    const sent = submission(reachedBy(element).element);
    sendGuard = null;
    sendRefused = false;
    if (!sent.form) return;
    guardWindow(sent.form.ownerDocument.defaultView || G);
    const guard = { form: sent.form, submitter: sent.submitter, expected: entriesKey(formDataOf(sent), sent.submitter) };
    sendGuard = guard;
    // The host ends the guard right after the press; should that answer never come, the user's
    // own sending of the form later is not held to it.
    setTimeout(() => { if (sendGuard === guard) sendGuard = null; }, 10000);
  };
  // Whether the last guarded press was stopped; the guard ends with the answer.
  const sendOutcome = () => {
    const refused = sendRefused;
    sendGuard = null;
    sendRefused = false;
    return { refused };
  };

  // With typed given ({field, text}), the entries as the question shows them: [name, value, secret],
  // the typed field holding the text the agent is about to type.
  const formDataOf = (sent, except, typed) => {
    if (!sent.form) return null;
    const entries = [];
    const add = (e, value) => entries.push(typed ? [e.name, e === typed.field ? typed.text : value, secretField(e)] : [e.name, value]);
    const scope = sent.form.getRootNode ? sent.form.getRootNode() : sent.form.ownerDocument;
    for (const e of scope.querySelectorAll('input,select,textarea,button')) {
      if (entries.length >= 500) break;
      if (e.form !== sent.form || !e.name || disabled(e) || e === except) continue;
      const tag = tagOf(e), type = String(e.type || '').toLowerCase();
      if (isSubmitter(e) || (tag === 'button' && type !== 'submit') || ['button', 'reset'].includes(type)) {
        if (e === sent.submitter && !(tag === 'input' && type === 'image')) add(e, e.value);
        continue;
      }
      if ((type === 'checkbox' || type === 'radio') && !e.checked) continue;
      if (type === 'file') { for (const f of e.files || []) add(e, ['file', f.name, f.size]); continue; }
      if (tag === 'select') { for (const o of e.selectedOptions) add(e, o.value); continue; }
      add(e, e.value);
    }
    const native = new Set(entries.map((entry) => entry[0]));
    for (const [name, value] of customFieldEntries(sent.form, native)) entries.push(typed ? [name, value, false] : [name, value]);
    return entries;
  };

  // The point a click on the element lands on: the middle of its part inside its window.
  const clickPoint = (element) => {
    const win = element.ownerDocument.defaultView || G;
    const r = element.getBoundingClientRect();
    const left = Math.max(0, r.left), top = Math.max(0, r.top);
    const right = Math.min(win.innerWidth, r.right), bottom = Math.min(win.innerHeight, r.bottom);
    if (right <= left || bottom <= top) return null;
    return { x: (left + right) / 2, y: (top + bottom) / 2 };
  };

  // What a click on the element really activates: the innermost element at its point, through
  // open shadow roots and frames of this origin. What a frame of another origin holds there is
  // unknown.
  const reachedBy = (element) => {
    const point = clickPoint(element);
    let hit = point ? elementAt(element.ownerDocument, point.x, point.y) : null;
    if (!hit || !contains(element, hit)) return { element: actionElementOf(element), unknown: false };
    let x = point.x, y = point.y;
    for (let depth = 0; isFrame(hit); depth++) {
      const doc = frameDocument(hit);
      if (!doc || depth >= 20) return { element: hit, unknown: true };
      // Turned or mirrored, the point inside cannot be told from the frame's box.
      try { checkFrameGeometry(hit); } catch (e) { return { element: hit, unknown: true }; }
      const r = hit.getBoundingClientRect();
      const scaleX = hit.offsetWidth ? r.width / hit.offsetWidth : 1;
      const scaleY = hit.offsetHeight ? r.height / hit.offsetHeight : 1;
      x = (x - r.left) / scaleX - hit.clientLeft;
      y = (y - r.top) / scaleY - hit.clientTop;
      const inner = elementAt(doc, x, y);
      if (!inner) return { element: hit, unknown: true };
      hit = inner;
    }
    return { element: activatorOf(hit) || actionElementOf(element), unknown: false };
  };

  // typedText: what typing into the element will put there, for the form's data as the question shows it.
  const describeElement = (element, ref, typedText) => {
    const named = actionElementOf(element);
    const reached = reachedBy(element);
    const action = reached.element;
    const sent = submission(action);
    const form = sent.form || formOf(element);
    let submitNames = '', submitTexts = '', submitUnreadable = false;
    if (form) {
      const submitters = submittersOf(form);
      submitNames = submitters.map(nameOf).join(' | ');
      // What the buttons that send the form draw, hidden or not: Enter sends it through them.
      submitTexts = submitters.map((e) => shownTextOf(e) + ' ' + writtenTextOf(e)).join(' | ');
      submitUnreadable = submitters.some(unreadableText);
    }
    const actionRef = action === element ? null : refOf(action);
    const identity = JSON.stringify([documentId, ref || null, action === element ? null : actionRef, roleOf(action), nameOf(action),
      action.getAttribute('href'), action.getAttribute('type'), form ? form.getAttribute('action') : null, form ? form.getAttribute('method') : null, submitNames,
      shownTextOf(action), action.getAttribute('formaction'), action === named ? null : tokenOf(action), reached.unknown, sent.formAction,
      sent.submitter ? sent.submitter.getAttribute('formmethod') : null]);
    const data = JSON.stringify(formDataOf(sent));
    const fingerprint = JSON.stringify([identity, data]);
    const selection = element.ownerDocument.getSelection ? element.ownerDocument.getSelection() : null;
    let start = null, end = null;
    try { start = typeof element.selectionStart === 'number' ? element.selectionStart : null; end = typeof element.selectionEnd === 'number' ? element.selectionEnd : null; } catch (e) { /* no text selection */ }
    const selectionToken = JSON.stringify([tokenOf(element), start, end,
      selection && selection.anchorNode ? tokenOf(selection.anchorNode) : null, selection ? selection.anchorOffset : null,
      selection && selection.focusNode ? tokenOf(selection.focusNode) : null, selection ? selection.focusOffset : null]);
    const href = tagOf(action) === 'a' || tagOf(action) === 'area' ? String(action.href || '') : '';
    // Its text as written too, hidden parts and all: a control whose wording is out of sight
    // (moved off the page, its text clipped) still does what the wording says.
    const described = { ref: ref || null, name: nameOf(action), text: shownTextOf(action), writtenText: writtenTextOf(action), unreadable: unreadableText(action), submits: sent.submits, formAction: sent.formAction, submitNames,
      submitTexts, submitUnreadable, href, credentials: sendsCredentials(form),
      secretsInReach: secretsInReach(sent.submits ? sent.form : null, typeof typedText === 'string' ? { field: element, text: typedText } : null),
      role: roleOf(element), tag: tagOf(element), identity, fingerprint, otherData: JSON.stringify(formDataOf(sent, element)),
      formFields: formDataOf(sent, null, { field: typeof typedText === 'string' ? element : null, text: typedText }), focusToken: tokenOf(element),
      selectionToken, url: location.href };
    if (reached.unknown) {
      described.unknown = true;
      described.frame = String(action.src || action.getAttribute('src') || '');
    }
    return described;
  };

  const missingState = (state) => {
    if (state === 'editable') return fail('Element is not editable.', false, 'NotEditable');
    if (state === 'stable') return fail('Element is not stable yet (still moving or animating).', true, 'TargetUnstable');
    if (state === 'visible') return fail('Element is not visible yet (display:none, zero size, or detached).', true, 'NotVisible');
    if (state === 'enabled') return fail('Element is disabled.', true, 'TargetDisabled');
    return fail('Element is not ' + state + '.');
  };

  const sampleStable = async (element, active) => {
    const a = element.getBoundingClientRect();
    await sleep(80);
    active();
    const b = element.getBoundingClientRect();
    const moved = Math.abs(a.left - b.left) > 1 || Math.abs(a.top - b.top) > 1 || Math.abs(a.width - b.width) > 1 || Math.abs(a.height - b.height) > 1;
    if (moved) throw missingState('stable');
  };

  const checkStates = async (element, states, args, active) => {
    let frameVisible = true;
    if (has('frameVisibleOf')) { try { frameVisible = lib.frameVisibleOf(element) !== false; } catch (e) { frameVisible = true; } }
    if (hasAction('checkElementStates')) {
      const timer = {};
      const outcome = await Promise.race([Promise.resolve(lib.action.checkElementStates(element, states, frameVisible)), sleep(500).then(() => timer)]);
      active();
      if (outcome !== timer) {
        if (outcome === 'error:notconnected') throw fail('The element this ref points to is no longer in the document. Read the page again.', false, 'StaleRef');
        if (outcome && outcome.missingState) throw missingState(outcome.missingState);
        return;
      }
      // Animation frames do not run (a hidden tab): the other states, then two box samples.
      const rest = states.filter((s) => s !== 'stable');
      const second = await lib.action.checkElementStates(element, rest, frameVisible);
      active();
      if (second === 'error:notconnected') throw fail('The element this ref points to is no longer in the document. Read the page again.', false, 'StaleRef');
      if (second && second.missingState) throw missingState(second.missingState);
      if (states.includes('stable')) await sampleStable(element, active);
      return;
    }
    if (!visible(element)) throw missingState('visible');
    if (disabled(element)) throw missingState('enabled');
    if (args.editable && (!editableNow(element) || !(element.isContentEditable || ['input', 'textarea', 'select'].includes(tagOf(element)))))
      throw missingState('editable');
  };

  const attempt = async (args, active) => {
    const { element, ref } = resolve(args);
    if (!element) throw fail('No focused element to act on. Pass a ref from the latest snapshot.', false);
    if (!ref) throw fail('That target is not part of the current page snapshot, so it has no ref to approve or verify. Read the page and use the ref it lists.', false);
    const states = Array.isArray(args.states) && args.states.length ? args.states.map(String) : ['stable', 'visible', 'enabled'];
    await checkStates(element, states, args, active);
    scrollTo(element);
    if (!visible(element)) throw fail('Element became hidden while preparing.', true, 'NotVisible');
    const point = clickPoint(element);
    if (!point) {
      const r = element.getBoundingClientRect();
      throw fail('Element is outside the viewport (rect ' + Math.round(r.left) + ',' + Math.round(r.top) + ' ' + Math.round(r.width) + 'x' + Math.round(r.height) + ').', true, 'OutsideViewport');
    }
    const localX = point.x, localY = point.y;
    const shownX = Math.round(localX), shownY = Math.round(localY);
    if (hasAction('expectHitTarget')) {
      const hit = lib.action.expectHitTarget({ x: localX, y: localY }, element);
      if (hit !== 'done')
        throw withPageText(fail('Another element intercepts pointer events at (' + shownX + ',' + shownY + '); the page content below describes it. Dismiss or close it first, then retry.', true, 'Obscured'),
          (hit && hit.hitTargetDescription) || 'another element');
    } else if (!hits(element, localX, localY)) {
      throw withPageText(fail('Another element intercepts the target at (' + shownX + ',' + shownY + '); the page content below describes it. Dismiss the overlay first, then retry.', true, 'Obscured'),
        shortDescription(elementAt(element.ownerDocument, localX, localY)));
    }
    let path;
    try { path = framePath(element); } catch (e) { throw fail(e.message, false); }
    let x = localX, y = localY;
    for (const frame of path) {
      const p = throughFrame(frame, x, y);
      x = p.x; y = p.y;
      const outer = frame.ownerDocument.defaultView || G;
      if (x < 0 || y < 0 || x > outer.innerWidth || y > outer.innerHeight || !hits(frame, x, y)) throw fail('The iframe is obscured.');
    }
    if (args.focus) {
      element.focus({ preventScroll: true });
      if (focusedElement() !== element) throw fail('Focus moved to another element after focusing the target.', false);
    }
    return Object.assign(describeElement(element, ref), { x, y, rect: topRect(element), localX, localY });
  };

  const prepare = async (args) => {
    args = args || {};
    const budget = typeof args.timeoutMs === 'number' && Number.isFinite(args.timeoutMs) ? Math.min(20000, Math.max(0, args.timeoutMs)) : 6000;
    const started = Date.now();
    const reasons = [];
    let lastCode = null, lastPageText = null;
    let live = true;
    const active = () => { if (!live) throw fail('Action preparation expired. Nothing was sent.', false, 'Interrupted'); };
    const timeoutError = () => {
      const error = fail('The target did not become actionable within ' + budget + 'ms. Last states: ' +
        (reasons.length ? reasons.slice(-4).join(' | ') : 'animation-frame stability check did not finish') +
        '. No native event has been dispatched yet. If the page is still rendering, wait with browser_wait_for on the same ref/selector; if the element was replaced, read the page again for its current ref.', false, lastCode || 'TargetUnstable');
      return lastPageText == null ? error : withPageText(error, lastPageText);
    };
    let stop;
    const stopped = new Promise((resolve, reject) => { stop = reject; });
    const canceller = () => stop(fail('Action preparation was cancelled. Nothing was sent.', false, 'Interrupted'));
    cancellers.add(canceller);
    const timer = setTimeout(() => stop(timeoutError()), budget);
    const loop = (async () => {
      for (;;) {
        try {
          return await attempt(args, active);
        } catch (e) {
          if (!live || !e || !e.retryable) throw e;
          lastCode = e.browserCode || lastCode;
          if (e.pageText != null) lastPageText = e.pageText;
          const reason = String(e.message);
          const seen = reasons.indexOf(reason);
          if (seen >= 0) reasons.splice(seen, 1);
          reasons.push(reason);
          if (Date.now() - started >= budget) throw timeoutError();
          await sleep(120);
          active();
        }
      }
    })();
    try {
      return await Promise.race([loop, stopped]);
    } finally {
      live = false;
      clearTimeout(timer);
      cancellers.delete(canceller);
      loop.catch(() => {});
    }
  };

  const verify = (args) => {
    args = args || {};
    let element = null, ref = null;
    try { ({ element, ref } = resolve(args)); } catch (e) { element = null; }
    if (!element) throw verifyFail('NoTarget', 'No focused target. Click the intended input or editor first.');
    if (args.requireFocus && focusedElement() !== element) throw verifyFail('FocusChanged', 'The focused target changed. Input was not sent.');
    if (args.editable && (!editableNow(element) || !(element.isContentEditable || ['input', 'textarea'].includes(tagOf(element)))))
      throw verifyFail('NotEditable', 'Target is no longer editable.');
    if (!args.focusOnly && !visible(element)) throw verifyFail('NotVisible', 'Target became hidden.');
    if (disabled(element)) throw verifyFail('TargetDisabled', 'Target became disabled.');
    const description = ref ? describeElement(element, ref) : describeElement(focusedElement() || element, refOf(focusedElement()));
    if (args.expectedFocusToken != null && args.expectedFocusToken !== description.focusToken)
      throw verifyFail('FocusChanged', 'The focused node was removed or replaced. Input was not sent.');
    if (args.expectedSelectionToken != null && args.expectedSelectionToken !== description.selectionToken)
      throw verifyFail('FocusChanged', 'The selected text range changed before copy. Input was not sent.');
    if (args.expectedFingerprint != null && args.expectedFingerprint !== description.fingerprint)
      throw withPageText(verifyFail('TargetChanged', 'Target changed: the element to be acted on is no longer the one that was checked (the page content below describes it now). Read the page again before repeating the action.'),
        shortDescription(element));
    if (typeof args.x === 'number' && typeof args.y === 'number') {
      let rect;
      try { rect = topRect(element); } catch (e) { throw verifyFail('Obscured', 'Iframe became obscured.'); }
      if (args.x < rect.x || args.y < rect.y || args.x > rect.x + rect.width || args.y > rect.y + rect.height)
        throw verifyFail('TargetMoved', 'Target moved: its box is now ' + Math.round(rect.x) + ',' + Math.round(rect.y) + ' ' + Math.round(rect.width) + 'x' + Math.round(rect.height) + '. Nothing was sent; retry to re-locate it.');
      // Map the top-level point inwards, checking every frame from the outermost.
      const path = framePath(element).reverse();
      let x = args.x, y = args.y;
      for (const frame of path) {
        if (!hits(frame, x, y)) throw verifyFail('Obscured', 'Iframe became obscured.');
        const r = frame.getBoundingClientRect();
        const scaleX = frame.offsetWidth ? r.width / frame.offsetWidth : 1;
        const scaleY = frame.offsetHeight ? r.height / frame.offsetHeight : 1;
        x = (x - r.left) / scaleX - frame.clientLeft;
        y = (y - r.top) / scaleY - frame.clientTop;
      }
      if (!hits(element, x, y))
        throw withPageText(verifyFail('Obscured', 'Target became obscured at dispatch time; the page content below describes what covers it.'),
          shortDescription(elementAt(element.ownerDocument, x, y)));
    }
    if (args.guardSend && args.expectedFingerprint != null && args.kind !== 'type' && args.kind !== 'hover') armSendGuard(element);
    if (args.kind === 'type' && args.text && tagOf(element) === 'input') typedByAgent.add(element);
    return true;
  };

  const selectOption = (args) => {
    args = args || {};
    const { element, ref } = resolve(args);
    if (!element) throw fail('No matching select element.', false);
    if (tagOf(element) !== 'select') throw fail('Target is not a native <select>.', false);
    if (disabled(element)) throw fail('Element is disabled.', true);
    const wanted = Array.isArray(args.values) ? args.values.map(String) : [args.value == null ? '' : String(args.value)].filter((v) => args.value != null);
    const before = [...element.selectedOptions].map((o) => o.value);
    if (!wanted.length) throw new Error('At least one option is required.');
    if (!element.multiple && wanted.length > 1) throw new Error('This select accepts one option.');
    const options = [...element.options];
    const chosen = wanted.map((value) => {
      let matches = options.filter((o) => o.value === value);
      if (!matches.length) matches = options.filter((o) => normalise(o.label) === value || o.label === value);
      if (matches.length !== 1) throw new Error('Option ' + JSON.stringify(value) + ' matched ' + matches.length + ' entries.');
      const option = matches[0];
      if (option.disabled || (option.parentElement && tagOf(option.parentElement) === 'optgroup' && option.parentElement.disabled)) throw new Error('Option is disabled.');
      return option;
    });
    if (element.multiple) for (const option of options) option.selected = chosen.includes(option);
    else element.value = chosen[0].value;
    element.dispatchEvent(new Event('input', { bubbles: true }));
    element.dispatchEvent(new Event('change', { bubbles: true }));
    return Object.assign(describeElement(element, ref), { selected: [...element.selectedOptions].map((o) => o.value), before });
  };

  const rect = (args) => {
    args = args || {};
    const { element } = resolve(args);
    if (!element) throw fail('No target.', false);
    if (args.scrollIntoViewIfNeeded) scrollTo(element);
    return visible(element) ? topRect(element) : null;
  };

  // ---------------------------------------------------------------------------------------------
  // Canvas inspection

  const clippedBox = (element, state) => {
    if (!visible(element)) return null;
    let box, path;
    try { box = topRect(element); path = framePath(element); } catch (e) { state.limited = true; return null; }
    let left = box.x, top = box.y, right = box.x + box.width, bottom = box.y + box.height;
    for (const frame of path) {
      if (!visible(frame)) return null;
      const r = topRect(frame);
      const sx = frame.offsetWidth ? r.width / frame.offsetWidth : 1;
      const sy = frame.offsetHeight ? r.height / frame.offsetHeight : 1;
      const cl = r.x + frame.clientLeft * sx, ct = r.y + frame.clientTop * sy;
      left = Math.max(left, cl); top = Math.max(top, ct);
      right = Math.min(right, cl + frame.clientWidth * sx); bottom = Math.min(bottom, ct + frame.clientHeight * sy);
    }
    left = Math.max(left, 0); top = Math.max(top, 0);
    right = Math.min(right, innerWidth); bottom = Math.min(bottom, innerHeight);
    if (right <= left || bottom <= top) return null;
    return { x: left, y: top, width: right - left, height: bottom - top };
  };

  const inspectCanvas = () => {
    const state = { limited: false };
    const result = { visibleCount: 0, visibleEditables: 0, domTextChars: 0, domTextLimited: false, regions: [], editables: [], limited: false, largeCanvas: false, possibleDrawnContent: false };
    const viewportArea = Math.max(1, innerWidth * innerHeight);
    const stack = [document];
    let rootCount = 0, elements = 0, canvases = 0;
    while (stack.length) {
      if (++rootCount > 100) { state.limited = true; break; }
      const root = stack.pop();
      const walker = (root.ownerDocument || root).createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
      let stop = false;
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (++elements > 30000) { state.limited = true; stop = true; break; }
        if (node.shadowRoot) stack.push(node.shadowRoot);
        if (isFrame(node)) {
          const doc = frameDocument(node);
          if (doc && clippedBox(node, state)) stack.push(doc);
          continue;
        }
        const tag = node.tagName;
        if (result.domTextChars < 1000 && !['SCRIPT', 'STYLE', 'TEMPLATE', 'NOSCRIPT'].includes(tag)) {
          let text = '';
          for (let c = node.firstChild; c; c = c.nextSibling) if (c.nodeType === 3) text += c.nodeValue;
          const length = normalise(text).length;
          if (length && visible(node)) result.domTextChars = Math.min(1000, result.domTextChars + length);
        }
        if (node.isContentEditable ? node.parentElement && !node.parentElement.isContentEditable : (tag === 'INPUT' || tag === 'TEXTAREA')) {
          const box = clippedBox(node, state);
          if (box) {
            result.visibleEditables++;
            if (result.editables.length < 8) result.editables.push(Object.assign({ ref: refOf(node), role: roleOf(node), tag: tagOf(node) }, box));
          }
        }
        if (tag === 'CANVAS') {
          if (++canvases > 200) { state.limited = true; stop = true; break; }
          const box = clippedBox(node, state);
          if (box) {
            result.visibleCount++;
            const coverage = (box.width * box.height) / viewportArea;
            if (box.width >= 160 && box.height >= 100 && coverage >= 0.25) result.largeCanvas = true;
            if (result.regions.length < 8) result.regions.push(Object.assign({ ref: refOf(node), coverage }, box));
          }
        }
      }
      if (stop) break;
    }
    result.limited = state.limited;
    result.domTextLimited = result.domTextChars >= 1000;
    result.possibleDrawnContent = !result.limited && result.visibleEditables === 0 && result.domTextChars < 1000 && result.largeCanvas;
    return result;
  };

  // ---------------------------------------------------------------------------------------------
  // Snapshots

  const kCaptcha = /recaptcha|hcaptcha|turnstile|geetest|captcha|tencent|aliyun|nocaptcha|nc-container|tcaptcha/i;

  const warningsFor = () => {
    const warnings = [];
    const add = (text) => { if (!warnings.includes(text)) warnings.push(text); };
    const canvas = inspectCanvas();
    if (canvas.limited) add('Canvas inspection is partial because its traversal budget or supported frame geometry was exceeded; absence of a detected editor does not prove there is none.');
    if (canvas.largeCanvas && !canvas.possibleDrawnContent) add('Large canvas region observed. Painted text is not included in DOM snapshots; the surface may be a chart, graphic or editor. Use a screenshot to inspect it.');
    if (canvas.possibleDrawnContent) add('Possible canvas-rendered content: ' + canvas.visibleCount + ' visible canvas region(s), little DOM text and no visible editable control. This is a signal, not proof of a text editor. Use a screenshot to locate the editor; after focusing it, use browser_clipboard for text copy/paste or request user takeover. DOM snapshots do not recover painted text.');
    if (!document.body) { add('The page has no body yet; retry after it finishes loading.'); return warnings; }
    let framed = 0;
    for (const frame of document.body.querySelectorAll('iframe,frame')) {
      const label = [frame.getAttribute('src') || '', frame.id || '', String(frame.className || ''), frame.title || ''].join(' ');
      if (kCaptcha.test(label)) add('Human verification detected. Use browser_request_takeover; do not bypass it.');
      const doc = frameDocument(frame);
      if (!doc) add('Cross-origin iframe content is unavailable.');
      else if (doc.body && normalise(doc.body.textContent).length && visible(frame)) framed++;
    }
    // The snapshot shows a frame as one node: what a same-origin frame holds is said to be missing.
    if (framed) add('The content of ' + framed + ' same-origin frame(s) is not in this snapshot; read it with browser_evaluate through the frame\'s contentDocument.');
    return warnings;
  };

  const versionOf = (lines) => {
    let hash = 2166136261;
    for (const line of lines) {
      for (let i = 0; i < line.length; i++) {
        hash ^= line.charCodeAt(i);
        hash = Math.imul(hash, 16777619) >>> 0;
      }
    }
    return documentId + ':' + (hash >>> 0).toString(36);
  };

  const freeze = (version, entry) => {
    snapshots.delete(version);
    snapshots.set(version, entry);
    const total = () => { let n = 0; for (const e of snapshots.values()) n += e.chars; return n; };
    while (snapshots.size > 4 || (snapshots.size > 1 && total() > 1500000)) snapshots.delete(snapshots.keys().next().value);
  };

  const bounded = (value, fallback, low, high) => (typeof value === 'number' && Number.isFinite(value) ? Math.min(high, Math.max(low, Math.floor(value))) : fallback);

  // Text that reaches the accessibility tree but not a person's eyes. A page can hide
  // instructions for the agent there, or a word that changes what a control seems to do, so
  // each text node is judged by how it renders: an ancestor that makes everything in it
  // invisible (near-zero opacity along the chain, a clip or clip-path that leaves nothing, a box
  // of no size that clips its overflow, aria-hidden), or the text's own rendering (a box of no
  // size or below a readable height, off the page, clipped away by an ancestor, transparent or
  // in its background's colour, covered by an opaque element). What is hidden is removed from
  // the node it belongs to, nowhere else.
  const colourOf = (text) => {
    const m = /^rgba?\(([^)]*)\)$/.exec(String(text || '').trim());
    if (!m) return null;
    const v = m[1].split(/[\s,/]+/).filter(Boolean).map(parseFloat);
    if (v.length < 3 || v.some((n) => !Number.isFinite(n))) return null;
    return { r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1 };
  };
  const luminance = (c) => {
    const f = (n) => { n /= 255; return n <= 0.03928 ? n / 12.92 : Math.pow((n + 0.055) / 1.055, 2.4); };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const contrast = (a, b) => { const x = luminance(a), y = luminance(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  const over = (top, bottom) => ({ r: top.r * top.a + bottom.r * (1 - top.a), g: top.g * top.a + bottom.g * (1 - top.a), b: top.b * top.a + bottom.b * (1 - top.a), a: 1 });

  // The colour behind an element, or null where a picture or gradient makes it unknown.
  const backdropOf = (element) => {
    const layers = [];
    for (let e = element; e && e.nodeType === 1; e = parentOf(e)) {
      const style = styleOf(e);
      if (style.backgroundImage && style.backgroundImage !== 'none') return null;
      const colour = colourOf(style.backgroundColor);
      if (colour && colour.a > 0) { layers.push(colour); if (colour.a >= 1) break; }
    }
    let result = { r: 255, g: 255, b: 255, a: 1 };
    for (let i = layers.length - 1; i >= 0; i--) result = over(layers[i], result);
    return result;
  };

  const clipsAll = (style) => {
    if (/^rect\(/.test(style.clip || '') && (style.position === 'absolute' || style.position === 'fixed')) {
      const v = (style.clip.match(/-?[\d.]+/g) || []).map(parseFloat);
      if (v.length === 4 && (v[1] - v[3] <= 1 || v[2] - v[0] <= 1)) return true;
    }
    const path = String(style.clipPath || 'none');
    if (/^inset\(\s*(5\d|[6-9]\d|100)(\.\d+)?%/.test(path)) return true;
    if (/^(circle|ellipse)\(\s*0(px|%)?[\s)]/.test(path)) return true;
    return false;
  };

  // A mask that lets nothing through: a gradient whose every colour is transparent.
  const masksAll = (mask) => {
    if (!mask || mask === 'none' || !/gradient\(/.test(mask)) return false;
    const colours = mask.match(/rgba?\([^)]*\)|hsla?\([^)]*\)|transparent/g) || [];
    return colours.length > 0 && colours.every((c) => c === 'transparent' || (colourOf(c) || { a: 1 }).a < 0.1);
  };
  // What a filter leaves of the content: none when it fades it out or blurs it past reading.
  const filtersAll = (filter) => {
    if (!filter || filter === 'none') return false;
    let alpha = 1;
    for (const m of filter.matchAll(/(opacity|blur)\(\s*([\d.]+)(%|px)?\s*\)/g)) {
      const amount = parseFloat(m[2]) / (m[3] === '%' ? 100 : 1);
      if (m[1] === 'opacity') alpha *= amount;
      if (m[1] === 'blur' && amount >= 4) return true;
    }
    return alpha < 0.1;
  };
  // Whether an element's own style leaves nothing of it or its content to see.
  const hidesContent = (element, style) => {
    if (element.getAttribute('aria-hidden') === 'true') return true;
    if (clipsAll(style)) return true;
    if (style.contentVisibility === 'hidden' || masksAll(style.maskImage) || masksAll(style.webkitMaskImage) || filtersAll(style.filter)) return true;
    // The scale property shrinks as a transform does, though the boxes read keep their size.
    if (style.scale && style.scale !== 'none' && style.scale.split(/\s+/).some((v) => Math.abs(parseFloat(v)) < 0.05)) return true;
    // A closed disclosure draws its summary only.
    const parent = parentOf(element);
    if (parent && tagOf(parent) === 'details' && !parent.open && !(tagOf(element) === 'summary' && parent.querySelector(':scope > summary') === element))
      return true;
    const clipping = /hidden|clip/.test(style.overflowX) || /hidden|clip/.test(style.overflowY) || /hidden|clip/.test(style.overflow);
    if (clipping && style.display !== 'contents' && style.display !== 'inline') {
      const r = element.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) return true;
    }
    return false;
  };

  // The boxes that may cover text, by document, for the current task only (see coverersOf).
  let coverCache = null;
  const concealment = () => {
    const chain = new Map();
    const opacity = new Map();
    // Everything in the element is hidden by it or by an ancestor.
    const hiddenChain = (element) => {
      if (!element || element.nodeType !== 1) return false;
      if (chain.has(element)) return chain.get(element);
      chain.set(element, false);
      const style = styleOf(element);
      const parent = parentOf(element);
      const alpha = (parseFloat(style.opacity) || (style.opacity === '' ? 1 : 0)) * (parent && parent.nodeType === 1 ? effectiveOpacity(parent) : 1);
      opacity.set(element, alpha);
      const hidden = alpha < 0.1 || hidesContent(element, style) || hiddenChain(parent);
      chain.set(element, hidden);
      return hidden;
    };
    const effectiveOpacity = (element) => { if (!opacity.has(element)) hiddenChain(element); return opacity.has(element) ? opacity.get(element) : 1; };
    const clippedAway = (element, box) => {
      for (let e = element; e && e.nodeType === 1; e = parentOf(e)) {
        const style = styleOf(e);
        if (!(/hidden|clip/.test(style.overflowX) || /hidden|clip/.test(style.overflowY))) continue;
        const r = e.getBoundingClientRect();
        if (box.right <= r.left + 0.5 || box.left >= r.right - 0.5 || box.bottom <= r.top + 0.5 || box.top >= r.bottom - 0.5) return true;
      }
      return false;
    };
    const fixedChain = (element) => {
      for (let e = element; e && e.nodeType === 1; e = parentOf(e)) {
        const position = styleOf(e).position;
        if (position === 'fixed' || position === 'sticky') return true;
      }
      return false;
    };
    const opaqueBox = (e, style) => {
      const colour = colourOf(style.backgroundColor);
      const opaque = (colour && colour.a >= 0.9) || (style.backgroundImage && style.backgroundImage !== 'none');
      return !!opaque && effectiveOpacity(e) >= 0.9;
    };
    // Where the hit test cannot look (outside the viewport, through a box that lets pointer
    // events pass), the boxes that paint over others: opaque, in a layer of their own, not
    // fixed (those cover a place only at some scroll positions). By document position, in a
    // grid of cells so that a text looks only at the boxes over its cell.
    const kCell = 512;
    const ownLayer = (style) => style.position !== 'static' || (style.transform && style.transform !== 'none') ||
      parseFloat(style.opacity) < 1 || (style.filter && style.filter !== 'none');
    const layerOf = (element) => {
      for (let e = element; e && e.nodeType === 1; e = parentOf(e)) if (ownLayer(styleOf(e))) return e;
      return null;
    };
    const zOf = (element) => {
      for (let e = element; e && e.nodeType === 1; e = parentOf(e)) {
        const style = styleOf(e);
        if (style.position !== 'static' && style.zIndex !== 'auto') return parseInt(style.zIndex, 10) || 0;
      }
      return 0;
    };
    const coverersOf = (doc) => {
      if (!coverCache) {
        coverCache = new Map();
        setTimeout(() => { coverCache = null; }, 0);
      }
      if (coverCache.has(doc)) return coverCache.get(doc);
      const view = doc.defaultView || G;
      const index = { cells: new Map(), wide: [] };
      coverCache.set(doc, index);
      const stack = [doc];
      while (stack.length) {
        const root = stack.pop();
        for (const e of root.querySelectorAll('*')) {
          if (e.shadowRoot) stack.push(e.shadowRoot);
          const style = styleOf(e);
          if (style.visibility !== 'visible' || !ownLayer(style) || !opaqueBox(e, style) || fixedChain(e) || hiddenChain(e)) continue;
          const r = e.getBoundingClientRect();
          let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
          // What its scrolling or clipping ancestors cut off paints nowhere.
          for (let a = parentOf(e); a && a.nodeType === 1; a = parentOf(a)) {
            const s = styleOf(a);
            if (!(/hidden|clip|scroll|auto/.test(s.overflowX) || /hidden|clip|scroll|auto/.test(s.overflowY))) continue;
            const c = a.getBoundingClientRect();
            box = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top), right: Math.min(box.right, c.right), bottom: Math.min(box.bottom, c.bottom) };
          }
          if (box.right - box.left < 1 || box.bottom - box.top < 1) continue;
          const entry = { e, left: box.left + view.scrollX, top: box.top + view.scrollY, right: box.right + view.scrollX, bottom: box.bottom + view.scrollY,
            passThrough: style.pointerEvents === 'none' };
          const x0 = Math.floor(entry.left / kCell), x1 = Math.floor(entry.right / kCell), y0 = Math.floor(entry.top / kCell), y1 = Math.floor(entry.bottom / kCell);
          if ((x1 - x0 + 1) * (y1 - y0 + 1) > 4096) { index.wide.push(entry); continue; }
          for (let cx = x0; cx <= x1; cx++) for (let cy = y0; cy <= y1; cy++) {
            const key = cx + ':' + cy;
            if (!index.cells.has(key)) index.cells.set(key, []);
            index.cells.get(key).push(entry);
          }
        }
      }
      return index;
    };
    // Whether a box paints over the text's element: a higher stacking level, or the same level
    // later in the tree than the text's own layer (text outside any layer paints below them all).
    const paintsOver = (box, element) => {
      const zBox = zOf(box), zText = zOf(element);
      if (zBox !== zText) return zBox > zText;
      const layer = layerOf(element);
      if (!layer) return zBox >= 0;
      return !!(layer.compareDocumentPosition(box) & Node.DOCUMENT_POSITION_FOLLOWING);
    };
    const coveredOutOfSight = (element, x, y, view, inSight) => {
      const index = coverersOf(element.ownerDocument);
      const px = x + view.scrollX, py = y + view.scrollY;
      const near = index.cells.get(Math.floor(px / kCell) + ':' + Math.floor(py / kCell)) || [];
      for (const list of [near, index.wide])
        for (const c of list) {
          if (inSight && !c.passThrough) continue;
          if (px < c.left || px >= c.right || py < c.top || py >= c.bottom) continue;
          if (contains(c.e, element) || contains(element, c.e)) continue;
          if (paintsOver(c.e, element)) return true;
        }
      return false;
    };
    const covered = (element, box, view) => {
      const x = (box.left + box.right) / 2, y = (box.top + box.bottom) / 2;
      if (x < 0 || y < 0 || x >= view.innerWidth || y >= view.innerHeight) return coveredOutOfSight(element, x, y, view, false);
      const hit = elementAt(element.ownerDocument, x, y);
      if (hit && !contains(hit, element) && !contains(element, hit) && !fixedChain(hit) && opaqueBox(hit, styleOf(hit))) return true;
      return coveredOutOfSight(element, x, y, view, true);
    };
    const fillOf = (style) => {
      const fill = style.webkitTextFillColor;
      return colourOf(fill && fill !== style.color ? fill : style.color);
    };
    // A text painted with its element's style: unreadable colour or size.
    const paints = new Map();
    const unreadablePaint = (element, style, pseudo) => {
      if (!pseudo && paints.has(element)) return paints.get(element);
      const answer = paintHides(element, style);
      if (!pseudo) paints.set(element, answer);
      return answer;
    };
    const paintHides = (element, style) => {
      if (parseFloat(style.fontSize) < 4) return true;
      const clippedText = style.webkitBackgroundClip === 'text' || style.backgroundClip === 'text';
      const fill = fillOf(style);
      if (!fill || clippedText) return false;
      if (fill.a * effectiveOpacity(element) < 0.1) return true;
      const backdrop = backdropOf(element);
      return !!backdrop && contrast(over(fill, backdrop), backdrop) < 1.25;
    };
    // Strict also counts text that is not rendered at all; the snapshot leaves that to its own
    // display and visibility rules.
    const textHidden = (node, range, strict) => {
      const element = node.parentNode && node.parentNode.nodeType === 11 ? node.parentNode.host : node.parentElement;
      if (!element) return !!strict;
      if (hiddenChain(element)) return true;
      if (tagOf(element) === 'details' && !element.open) return true;
      const style = styleOf(element);
      if (strict && style.visibility !== 'visible') return true;
      if (unreadablePaint(element, style)) return true;
      range.selectNodeContents(node);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0 || r.height > 0);
      if (!rects.length) {
        if (strict) return true;
        // Drawn at no size (scale(0) and the like); a closed list's options draw nothing either.
        const r = element.getBoundingClientRect();
        return (r.width < 1 || r.height < 1) && !element.closest('select,datalist,details');
      }
      if (rects.every((r) => r.width < 1 || r.height < 4)) return true;
      const view = element.ownerDocument.defaultView || G;
      const box = { left: Math.min(...rects.map((r) => r.left)), top: Math.min(...rects.map((r) => r.top)),
        right: Math.max(...rects.map((r) => r.right)), bottom: Math.max(...rects.map((r) => r.bottom)) };
      if (box.right + view.scrollX <= 0 || box.bottom + view.scrollY <= 0) return true;
      if (clippedAway(element, box)) return true;
      return covered(element, rects[0], view);
    };
    const pseudoHidden = (element, pseudo) => {
      const style = (element.ownerDocument.defaultView || G).getComputedStyle(element, pseudo);
      if (!style || !style.content || style.content === 'none' || style.content === 'normal') return false;
      return hiddenChain(element) || unreadablePaint(element, style, true) || (parseFloat(style.opacity) || 0) * effectiveOpacity(element) < 0.1;
    };
    return { hiddenChain, textHidden, pseudoHidden };
  };

  // The hidden text nodes and elements under a root, through open shadow roots; bounded, and
  // partial says the bound was reached.
  const concealedUnder = (root) => {
    const judge = concealment();
    const texts = new Set();
    const elements = new Set();
    const pseudo = new Map();
    const doc = root.ownerDocument || root;
    const range = doc.createRange();
    const stack = [root];
    let visited = 0, partial = false;
    while (stack.length) {
      if (++visited > 60000) { partial = true; break; }
      const node = stack.pop();
      if (node.nodeType === 3) {
        if (/\S/.test(node.nodeValue || '')) { try { if (judge.textHidden(node, range)) texts.add(node); } catch (e) { /* foreign node */ } }
        continue;
      }
      if (node.nodeType !== 1 && node.nodeType !== 11) continue;
      if (node.nodeType === 1) {
        if (['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE'].includes(node.tagName)) continue;
        try {
          if (styleOf(node).display === 'none') continue;
          // Form fields stay: an invisible input over a styled one is how many pages draw them.
          if (judge.hiddenChain(node) && !['INPUT', 'SELECT', 'TEXTAREA'].includes(node.tagName)) { elements.add(node); continue; }
          const hiddenPseudo = ['::before', '::after'].filter((p) => judge.pseudoHidden(node, p));
          if (hiddenPseudo.length) pseudo.set(node, hiddenPseudo);
        } catch (e) { /* foreign node */ }
      }
      const children = node.childNodes;
      for (let i = children.length - 1; i >= 0; i--) stack.push(children[i]);
      if (node.nodeType === 1 && node.shadowRoot) stack.push(node.shadowRoot);
    }
    range.detach && range.detach();
    return { texts, elements, pseudo, partial, count: texts.size + elements.size + pseudo.size };
  };

  // Runs fn while this world reads the hidden nodes as not there: their text empty and their
  // elements and generated content hidden. Only this world's own prototypes and window change,
  // so the page sees nothing.
  const withConcealedRemoved = (found, fn) => {
    if (!found.count) return fn();
    const textProto = G.Text && G.Text.prototype;
    const nodeProto = G.Node && G.Node.prototype;
    const restore = [];
    const shadow = (target, name, make) => {
      const own = Object.getOwnPropertyDescriptor(target, name);
      Object.defineProperty(target, name, Object.assign({ configurable: true }, make()));
      restore.push(() => { if (own) Object.defineProperty(target, name, own); else delete target[name]; });
    };
    try {
      if (textProto && nodeProto) {
        for (const name of ['nodeValue', 'textContent', 'data', 'wholeText']) {
          let base = null;
          for (let proto = textProto; proto && !base; proto = Object.getPrototypeOf(proto)) base = Object.getOwnPropertyDescriptor(proto, name);
          if (!base || !base.get) continue;
          shadow(textProto, name, () => ({ get() { return found.texts.has(this) ? '' : base.get.call(this); }, set(v) { if (base.set) base.set.call(this, v); } }));
        }
      }
      const computed = G.getComputedStyle;
      const hiddenStyle = (style) => new Proxy(style, { get: (target, key) => {
        if (key === 'visibility') return 'hidden';
        const value = target[key];
        return typeof value === 'function' ? value.bind(target) : value;
      } });
      shadow(G, 'getComputedStyle', () => ({ writable: true, value: function getComputedStyle(element, pseudoElement) {
        const style = computed.call(G, element, pseudoElement);
        for (let e = element; e && e.nodeType === 1; e = parentOf(e)) if (found.elements.has(e)) return hiddenStyle(style);
        const pseudo = pseudoElement ? found.pseudo.get(element) : null;
        return pseudo && pseudo.includes(String(pseudoElement)) ? hiddenStyle(style) : style;
      } }));
      return fn();
    } finally {
      for (let i = restore.length - 1; i >= 0; i--) restore[i]();
    }
  };

  const snapshot = (args) => {
    args = args || {};
    if (!has('snapshot')) throw fail('The page DOM runtime did not load, so no snapshot can be produced. Report this instead of acting on guesses.', false);
    if (args.documentId != null && args.documentId !== documentId) return { expired: true, documentId, url: location.href, reason: 'document' };
    const offset = Math.max(0, bounded(args.offset, 0, 0, Number.MAX_SAFE_INTEGER));
    const targeted = !blank(args.ref) || !blank(args.selector);
    let entry = null, version = null;
    if (!targeted && offset > 0 && typeof args.snapshotVersion === 'string') {
      entry = snapshots.get(args.snapshotVersion) || null;
      if (!entry) return { expired: true, documentId, url: location.href, reason: 'snapshot' };
      version = args.snapshotVersion;
    }
    if (!entry) {
      let root = document.body || document.documentElement;
      if (targeted) {
        const found = resolve({ ref: args.ref, selector: blank(args.ref) ? args.selector : null });
        if (found.element) root = found.element;
      }
      const hidden = concealedUnder(root);
      const built = withConcealedRemoved(hidden, () => lib.snapshot(root, {})) || {};
      const yaml = typeof built.yaml === 'string' ? built.yaml : '';
      const lines = yaml ? yaml.split('\n') : [];
      const warnings = warningsFor();
      if (hidden.count) warnings.push('Page text that is rendered where nobody can see it (transparent, clipped, covered, off the page or too small) was left out of this snapshot.');
      if (hidden.partial) warnings.push('The page is too large to check all of its text for hidden parts; text past that point may be hidden from the user.');
      entry = { lines, warnings, capped: !!built.capped, chars: yaml.length };
      version = versionOf(lines);
      if (!targeted) freeze(version, entry);
    }
    const maxLines = bounded(args.maxLines, 300, 1, 1000);
    const maxChars = bounded(args.maxChars, 12000, 2000, 24000);
    const page = [];
    let used = 0, index = offset, elided = false;
    for (; index < entry.lines.length && page.length < maxLines; index++) {
      const line = entry.lines[index];
      if (used + line.length + 1 > maxChars) {
        if (!page.length) { page.push(line.slice(0, maxChars - 80) + ' [line elided]'); elided = true; index++; }
        break;
      }
      page.push(line);
      used += line.length + 1;
    }
    const result = { snapshot: page.join('\n'), warnings: entry.warnings.slice(), documentId, snapshotVersion: version, offset, totalLines: entry.lines.length, mutations, url: location.href };
    if (entry.capped || elided) result.capped = true;
    if (index < entry.lines.length) result.nextOffset = index;
    return result;
  };

  // ---------------------------------------------------------------------------------------------
  // Page map and resources

  const loadedImage = (image) => image.complete && image.naturalWidth > 0;

  const pageMap = () => {
    const base = document.body || document.documentElement;
    const blocks = [];
    let truncated = false;
    const candidates = base ? base.querySelectorAll('section,article,main > div,div,table,ul,ol,form') : [];
    let examined = 0;
    for (const element of candidates) {
      if (++examined > 30000) { truncated = true; break; }
      const r = element.getBoundingClientRect();
      if (r.height < 60 || r.width < 120 || !visible(element)) continue;
      const top = Math.round(r.top + scrollY), bottom = Math.round(r.bottom + scrollY);
      if (blocks.some((b) => top >= b.top && bottom <= b.bottom)) continue;
      if (blocks.length >= 40) { truncated = true; break; }
      const tag = tagOf(element);
      const images = element.querySelectorAll('img');
      const controls = element.querySelectorAll('input,select,textarea,button,a').length;
      const fields = element.querySelectorAll('input,select,textarea,button').length;
      let kind = 'text';
      if (tag === 'table') kind = 'table';
      else if (tag === 'form') kind = 'form';
      else if (tag === 'ul' || tag === 'ol') kind = 'list';
      else if (element.querySelector('h1,h2,h3,h4,h5,h6')) kind = 'heading';
      else if (images.length >= 2) kind = 'images';
      else if (fields >= 2) kind = 'controls';
      const block = { kind, top, bottom, text: String(element.innerText || '').trim().length, images: images.length,
        loaded: [...images].filter(loadedImage).length, controls };
      const ref = refOf(element);
      if (ref) block.ref = ref;
      blocks.push(block);
    }
    const height = Math.max(document.documentElement ? document.documentElement.scrollHeight : 0, document.body ? document.body.scrollHeight : 0);
    const viewport = innerHeight;
    return { height, viewport, screens: viewport ? Math.ceil(height / viewport) : 0, blocks, truncated,
      images: document.images.length, imagesLoaded: [...document.images].filter(loadedImage).length,
      tables: document.querySelectorAll('table').length, forms: document.forms.length, canvas: inspectCanvas() };
  };

  const resources = () => {
    const items = [];
    const seen = new Set();
    for (const image of document.images) {
      const src = image.currentSrc || image.src;
      if (!src || seen.has(src) || !loadedImage(image)) continue;
      seen.add(src);
      items.push({ src, w: image.naturalWidth, h: image.naturalHeight, y: Math.round(image.getBoundingClientRect().top + scrollY) });
    }
    return { items, links: document.querySelectorAll('a[href]').length, truncated: items.length > 80 };
  };

  // ---------------------------------------------------------------------------------------------
  // Waits

  const checkWait = (args) => {
    args = args || {};
    const state = args.state || 'visible';
    if (blank(args.text) && blank(args.ref) && blank(args.selector))
      throw new Error('A wait condition is required: pass non-empty text, ref, selector or url. To simply wait for loading to finish, call browser_snapshot instead (it waits and reports state).');
    if (!blank(args.text)) return { matched: !!document.body && String(document.body.innerText || '').includes(String(args.text)) };
    let element = null;
    if (!blank(args.ref)) {
      const ref = String(args.ref);
      if (!has('refWasIssued') || !lib.refWasIssued(ref)) return { stale: true };
      element = has('resolveRef') ? lib.resolveRef(ref) || null : null;
    } else {
      const matches = queryAll(String(args.selector));
      if (matches.length > 1) throw new Error('Wait selector matched ' + matches.length + ' elements; pass a unique selector or a snapshot ref.');
      element = matches[0] || null;
    }
    if (!element) return { matched: state === 'hidden' };
    if (state === 'visible') return { matched: visible(element) };
    if (state === 'hidden') return { matched: !visible(element) };
    return { matched: visible(element) && !disabled(element) };
  };

  const waitFor = async (args) => {
    args = args || {};
    const limit = typeof args.timeoutMs === 'number' && Number.isFinite(args.timeoutMs) ? args.timeoutMs : 5000;
    const started = Date.now();
    for (;;) {
      const answer = checkWait(args);
      if (answer.stale || answer.matched) return answer;
      if (Date.now() - started >= limit) return { matched: false, timedOut: true };
      await sleep(100);
    }
  };

  const quiet = async () => {
    roots();
    const started = Date.now();
    for (;;) {
      const now = Date.now();
      if (now - Math.max(lastMutation, started) >= 300 || now - started >= 5000) return true;
      await sleep(50);
    }
  };

  // ---------------------------------------------------------------------------------------------
  // Resource Timing record

  const network = { token: null, observer: null, records: [], omitted: 0, serial: 0 };

  const cleanUrl = (text) => {
    let url;
    try { url = new URL(text); } catch (e) { return null; }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    url.username = ''; url.password = ''; url.search = ''; url.hash = '';
    return url.href.slice(0, 700);
  };

  const observeNetwork = (token) => {
    if (network.observer) { try { network.observer.disconnect(); } catch (e) { /* gone */ } }
    network.observer = null;
    network.token = token == null ? null : String(token);
    network.records = [];
    network.omitted = 0;
    network.serial = 0;
    if (network.token == null || typeof PerformanceObserver !== 'function') return true;
    const current = network.token;
    const observer = new PerformanceObserver((list) => {
      if (network.token !== current) return;
      for (const entry of list.getEntries()) {
        const url = cleanUrl(entry.name);
        if (!url) continue;
        const record = { observationId: current, kind: 'timing', recordId: documentId + ':' + ++network.serial, url, method: '',
          resourceType: entry.initiatorType || '', source: 'resourceTiming', observedAt: performance.timeOrigin + entry.startTime, durationMs: entry.duration };
        if (entry.responseStatus >= 100) record.status = entry.responseStatus;
        network.records.push(record);
        while (network.records.length > 200) { network.records.shift(); network.omitted++; }
      }
    });
    try { observer.observe({ type: 'resource', buffered: false }); network.observer = observer; } catch (e) { network.observer = null; }
    return true;
  };

  const networkObservations = () => ({ observationId: network.token, entries: network.records.slice(), omitted: network.omitted, available: !!network.observer, documentId });

  // ---------------------------------------------------------------------------------------------
  // Hit guards

  const beginHitGuard = (args) => {
    if (!has('beginHitTargetInterception')) return { ok: true };
    try { return lib.beginHitTargetInterception(args); } catch (e) { return { error: String(e && e.message || e) }; }
  };

  const endHitGuard = () => {
    if (!has('endHitTargetInterception')) return { result: 'done' };
    try { return lib.endHitTargetInterception(); } catch (e) { return { result: 'done' }; }
  };

  const capture = async (callback) => {
    try {
      return { browserRuntimeResult: 1, value: await callback() };
    } catch (e) {
      const error = e || {};
      return { browserRuntimeResult: 1, error: { code: error.browserCode || 'ScriptError', message: String(error.message != null ? error.message : error),
        phase: error.phase || 'runtime', dispatchState: error.dispatchState || 'uncertain', pageText: error.pageText, pageUrl: error.pageUrl } };
    }
  };

  // ---------------------------------------------------------------------------------------------
  // Page scripts of the agent

  // The agent's page scripts run in this world, so what they can activate (clicks, form
  // submissions, dispatched pointer and key events) passes through these wrappers. The host
  // judges the page's controls before a script runs and names the sensitive ones; activating one
  // of them is refused unless the user approved this script as a sensitive action.
  let listed = [];
  let marked = new WeakSet();
  let sensitiveAllowed = false;
  let guardsInstalled = false;

  const formDescription = (form) => {
    const names = submittersOf(form).filter(isSubmitter).map(nameOf);
    let formAction = null;
    try { formAction = new URL(form.getAttribute('action') || '', form.ownerDocument.baseURI).href; } catch (e) { formAction = form.getAttribute('action'); }
    return { name: '', text: '', submits: true, formAction, submitNames: names.join(' | '), tag: 'form', credentials: sendsCredentials(form) };
  };

  // Every control of every reachable root, with no count a page could fill to push a control
  // past the list: the host judges each distinct description once, and the elements sharing it
  // are held back together. A walk that stopped at its bounds is reported, since what lies
  // past them is unknown.
  const actionables = () => {
    const selector = 'a[href],button,input[type=submit],input[type=image],input[type=button],[role=button],[role=link],[onclick],summary,form';
    const byKey = new Map();
    const items = [];
    const groups = [];
    const walked = roots();
    for (const root of walked) {
      for (const e of root.querySelectorAll(selector)) {
        const d = tagOf(e) === 'form' ? formDescription(e) : describeElement(e, refOf(e));
        const item = { name: d.name, text: d.text, submits: d.submits, formAction: d.formAction, submitNames: d.submitNames, href: d.href || '', tag: d.tag };
        if (d.unreadable) item.unreadable = true;
        if (d.credentials && d.submits) item.credentials = true;
        const key = JSON.stringify(item);
        let index = byKey.get(key);
        if (index === undefined) {
          index = items.length;
          byKey.set(key, index);
          items.push(item);
          groups.push([]);
        }
        groups[index].push(e);
      }
    }
    listed = groups;
    return { items, partial: rootsPartial, secretsInReach: secretsInReach(null, null) };
  };

  const heldBack = (element) => {
    if (sensitiveAllowed || !element || element.nodeType !== 1) return null;
    if (marked.has(element)) return element;
    const action = actionElementOf(element);
    if (action && marked.has(action)) return action;
    const tag = tagOf(element);
    const type = String(element.getAttribute('type') || (tag === 'button' ? 'submit' : '')).toLowerCase();
    const submits = tag === 'form' || (tag === 'button' && type === 'submit') || (tag === 'input' && (type === 'submit' || type === 'image'));
    const form = submits ? (tag === 'form' ? element : element.form || formOf(element)) : null;
    return form && marked.has(form) ? form : null;
  };

  const refuseActivation = (element) => {
    const error = withPageText(new Error('The script tried to activate a payment, order or account control (the page content below describes it) that needs the ' +
      "user's approval. That step was not performed. Act on the control with browser_click so that the user is asked."), shortDescription(element));
    error.browserCode = 'ApprovalRequired';
    error.phase = 'verify';
    error.dispatchState = 'notSent';
    throw error;
  };

  const installGuards = () => {
    if (guardsInstalled) return;
    guardsInstalled = true;
    const wrap = (proto, method, subject) => {
      const original = proto && proto[method];
      if (typeof original !== 'function') return;
      Object.defineProperty(proto, method, {
        configurable: true, writable: true,
        value: function (...args) {
          const held = heldBack(subject(this, args));
          if (held) refuseActivation(held);
          return original.apply(this, args);
        },
      });
    };
    const activating = new Set(['click', 'dblclick', 'auxclick', 'submit', 'mousedown', 'mouseup', 'pointerdown', 'pointerup', 'keydown', 'keyup', 'keypress']);
    wrap(G.HTMLElement && G.HTMLElement.prototype, 'click', (self) => self);
    wrap(G.HTMLFormElement && G.HTMLFormElement.prototype, 'submit', (self) => self);
    wrap(G.HTMLFormElement && G.HTMLFormElement.prototype, 'requestSubmit', (self, args) => heldBack(args[0]) || self);
    wrap(G.EventTarget && G.EventTarget.prototype, 'dispatchEvent', (self, args) => (args[0] && activating.has(String(args[0].type)) ? self : null));
  };

  // A script's value crosses to the host as JSON: one nested past the limit, or too large,
  // would stall the page's protocol connection, so it is refused here, walked without recursion.
  const valueLimits = { depth: 64, nodes: 100000, chars: 4000000 };
  const checkScriptValue = (value) => {
    const tooBig = (what) => {
      const error = new Error('The script returned a value ' + what + '. Return a smaller, flatter value, such as a summary or the part you need.');
      error.browserCode = 'ResultTooLarge';
      error.phase = 'result';
      error.dispatchState = 'sent';
      return error;
    };
    const pending = [[value, 0]];
    let nodes = 0, chars = 0;
    while (pending.length) {
      const [item, depth] = pending.pop();
      if (++nodes > valueLimits.nodes) throw tooBig('with more than ' + valueLimits.nodes + ' parts');
      if (typeof item === 'string') {
        chars += item.length;
        if (chars > valueLimits.chars) throw tooBig('longer than ' + valueLimits.chars + ' characters');
        continue;
      }
      if (item === null || typeof item !== 'object') continue;
      if (depth >= valueLimits.depth) throw tooBig('nested deeper than ' + valueLimits.depth + ' levels, or one that contains itself');
      if (typeof item.toJSON === 'function') continue;
      for (const key of Object.keys(item)) {
        chars += key.length;
        pending.push([item[key], depth + 1]);
      }
    }
    return value;
  };

  const guardedScript = async (sensitive, allowed, callback) => {
    installGuards();
    marked = new WeakSet();
    for (const index of sensitive) for (const e of listed[index] || []) marked.add(e);
    sensitiveAllowed = !!allowed;
    try {
      return checkScriptValue(await callback());
    } finally {
      // Timers the script left behind run without its approval.
      sensitiveAllowed = false;
    }
  };

  const api = Object.freeze({
    capture,
    actionables,
    guardedScript,
    cancelPrepare: () => { for (const cancel of [...cancellers]) cancel(); return true; },
    observeNetwork,
    networkObservations,
    snapshot,
    pageMap,
    resources,
    describe: (target) => {
      const { element, ref } = resolve(target);
      if (!element) throw fail('No focused element.', false, 'NoTarget');
      // In sight, as a click would bring it, so that what lies at its point can be judged.
      if (!clickPoint(element)) { try { scrollTo(element); } catch (e) { /* judged as it is */ } }
      // Typing into a named field replaces its value.
      const named = target && (target.ref || target.selector || target.role || target.name);
      return describeElement(element, ref, named && typeof target.text === 'string' ? target.text : undefined);
    },
    prepare,
    selectOption,
    checkWait,
    waitFor,
    quiet,
    verify,
    sendOutcome,
    rect,
    beginHitGuard,
    endHitGuard,
  });
  Object.defineProperty(G, '__browserAgent', { value: api, enumerable: false, configurable: false, writable: false });
  try { roots(); } catch (e) { /* observed on the first call */ }
})();
