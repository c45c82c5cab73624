#pragma once

namespace qv::webview
{
// Injected at document start when native integration is on: the page-side bridge object.
// Events from the host arrive through emitByBackend with their payload as JSON text, read with
// JSON.parse so that no key in it can set up a prototype; events to the host leave through the
// "brelo" script message handler as one JSON text {eventId, payload}.
inline constexpr const char* backendScript = R"JS(
(function () {
  'use strict';
  if (window.__JUCE__ && window.__JUCE__.backend) return;
  var listeners = new Map();
  var nextId = 1;
  var backend = {
    addEventListener: function (eventId, fn) {
      if (!listeners.has(eventId)) listeners.set(eventId, new Map());
      var id = nextId++;
      listeners.get(eventId).set(id, fn);
      return [eventId, id];
    },
    removeEventListener: function (token) {
      var forEvent = token && listeners.get(token[0]);
      if (forEvent) forEvent.delete(token[1]);
    },
    emitEvent: function (eventId, payload) {
      window.webkit.messageHandlers.brelo.postMessage(
        JSON.stringify({ eventId: String(eventId), payload: payload }));
    },
    emitByBackend: function (eventId, payloadJson) {
      var forEvent = listeners.get(eventId);
      if (!forEvent) return;
      var payload = payloadJson === undefined ? undefined : JSON.parse(payloadJson);
      Array.from(forEvent.values()).forEach(function (fn) {
        try { fn(payload); } catch (e) { setTimeout(function () { throw e; }); }
      });
    }
  };
  window.__JUCE__ = window.__JUCE__ || {};
  Object.defineProperty(window.__JUCE__, 'backend', { value: backend, enumerable: true });
})();
)JS";
} // namespace qv::webview
