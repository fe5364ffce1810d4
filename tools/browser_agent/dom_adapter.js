// The page global __qvPlaywrightDom over the injected DOM code of playwright-core: accessibility
// snapshots with element refs, role and name, visibility, element states and hit targets. The
// build puts the package's code at the slot below; the page runtime loads after this script.
(() => {
  'use strict';
  // An own property only: a page element named "__qvPlaywrightDom" must not stand in for it.
  if (Object.prototype.hasOwnProperty.call(globalThis, '__qvPlaywrightDom')) return;
  // Older engines lack Element.checkVisibility (no options are used): an element is rendered
  // unless it or a flat-tree ancestor is display:none. This world's prototype only; answers are
  // kept for the current task, so a deep tree costs one walk.
  if (typeof Element.prototype.checkVisibility !== 'function') {
    let hidden = null;
    const parentOf = (e) => e.assignedSlot || e.parentElement || (e.parentNode && e.parentNode.host) || null;
    const styleOf = (e) => (e.ownerDocument.defaultView || globalThis).getComputedStyle(e);
    Object.defineProperty(Element.prototype, 'checkVisibility', {
      configurable: true,
      writable: true,
      value: function checkVisibility() {
        if (!this.isConnected) return false;
        if (!hidden) {
          hidden = new Map();
          setTimeout(() => { hidden = null; }, 0);
        }
        const chain = [];
        let known;
        for (let e = this; e; e = parentOf(e)) {
          known = hidden.get(e);
          if (known !== undefined) break;
          chain.push(e);
        }
        let below = known === true;
        for (let i = chain.length - 1; i >= 0; i--) {
          below = below || styleOf(chain[i]).display === 'none';
          hidden.set(chain[i], below);
        }
        return !hidden.get(this) && styleOf(this).display !== 'contents';
      },
    });
  }
  const InjectedScript = (() => {
    const module = {};
    /*@INJECTED_SOURCE@*/
    return module.exports.InjectedScript();
  })();
  const utils = () => script().utils;

  // The YAML text stops growing past this many characters; the snapshot is then capped.
  const kMaxSnapshotChars = 1000000;
  let browserName = 'chromium';
  // Refs carry a prefix of this document's own, so that a ref of an earlier document never
  // names an element of this one.
  let prefix = '';
  while (prefix.length < 5) prefix += Math.floor(Math.random() * 36).toString(36);
  let injected = null;
  const script = () => injected || (injected = new InjectedScript(globalThis, {
    isUnderTest: false,
    sdkLanguage: 'javascript',
    frameSeq: prefix,
    testIdAttributeName: 'data-testid',
    stableRafCount: 1,
    browserName,
    shouldPrependErrorPrefix: false,
    isUtilityWorld: true,
    customEngines: [],
  }));

  // Every ref this document issued: its element (held weakly) and its role and name then.
  const issued = new Map();
  const refByElement = new WeakMap();

  const live = (ref) => {
    const record = issued.get(ref);
    const element = record && record.element.deref();
    if (!element || !element.isConnected) return null;
    // A later snapshot gave the element another ref when its role or name changed.
    return refByElement.get(element) === ref ? element : null;
  };

  const capYaml = (yaml) => {
    if (yaml.length <= kMaxSnapshotChars) return { yaml, capped: false };
    const cut = yaml.lastIndexOf('\n', kMaxSnapshotChars);
    return { yaml: yaml.slice(0, cut > 0 ? cut : kMaxSnapshotChars), capped: true };
  };

  const api = {
    configure(options) {
      if (options && (options.browserName === 'chromium' || options.browserName === 'webkit')) browserName = options.browserName;
      injected = null;
      script();
    },
    snapshot(root /*, options */) {
      const s = script();
      let yaml;
      try {
        yaml = s.ariaSnapshot(root, { mode: 'ai' });
      } catch (e) {
        if (e instanceof RangeError)
          throw new Error('The page\'s element tree is nested too deeply to read as a snapshot. Read a smaller region by ref or selector.');
        throw e;
      }
      const tree = s._lastAriaSnapshotForQuery;
      if (tree && tree.info) {
        for (const [ref, info] of tree.info) {
          const element = info.element;
          const identity = element._ariaRef || {};
          issued.set(ref, { element: new WeakRef(element), role: identity.role || '', name: identity.name || '' });
          refByElement.set(element, ref);
        }
      }
      return capYaml(typeof yaml === 'string' ? yaml : '');
    },
    resolveRef(ref) {
      return typeof ref === 'string' ? live(ref) : null;
    },
    refWasIssued(ref) {
      return typeof ref === 'string' && issued.has(ref);
    },
    issuedIdentity(ref) {
      const record = issued.get(ref);
      return record ? { role: record.role, name: record.name } : null;
    },
    findRefsByRoleAndName(role, name) {
      const refs = [];
      for (const [ref, record] of issued) {
        if (!live(ref)) continue;
        if (role != null && record.role !== role) continue;
        if (name != null && record.name !== name) continue;
        refs.push(ref);
      }
      return { count: refs.length, refs };
    },
    refOfElement(element) {
      const ref = element && refByElement.get(element);
      return ref && live(ref) === element ? ref : null;
    },
    roleOf(element) {
      return utils().getAriaRole(element) || '';
    },
    nameOf(element) {
      return utils().getElementAccessibleNameText(element, false) || '';
    },
    isVisible(element) {
      return utils().isElementVisible(element);
    },
    frameVisibleOf(element) {
      let view = element && element.ownerDocument && element.ownerDocument.defaultView;
      for (let depth = 0; view && depth < 20; depth++) {
        let frame = null;
        try { frame = view.frameElement; } catch (e) { return true; }
        if (!frame) return true;
        if (!utils().isElementVisible(frame)) return false;
        view = frame.ownerDocument.defaultView;
      }
      return true;
    },
    action: Object.freeze({
      checkElementStates(element, states, frameVisible) {
        return script().checkElementStates(element, states, frameVisible);
      },
      expectHitTarget(point, element) {
        return script().expectHitTarget(point, element);
      },
    }),
    // { ref, action ("click", "hover", "tap" or "drag"), x, y, blockAllEvents }
    beginHitTargetInterception(args) {
      args = args || {};
      api.endHitTargetInterception();
      const element = live(args.ref);
      if (!element) return 'error:notconnected';
      const point = typeof args.x === 'number' && typeof args.y === 'number' ? { x: args.x, y: args.y } : undefined;
      const result = script().setupHitTargetInterceptor(element, args.action || 'click', point, !!args.blockAllEvents);
      if (result && typeof result.stop === 'function') {
        interceptor = result;
        return { ok: true };
      }
      return result;
    },
    endHitTargetInterception() {
      const current = interceptor;
      interceptor = null;
      return current ? current.stop() : 'done';
    },
  };
  let interceptor = null;
  Object.defineProperty(globalThis, '__qvPlaywrightDom', { value: Object.freeze(api), enumerable: false, configurable: false, writable: false });
})();
