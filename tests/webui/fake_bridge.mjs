// The fake bridge, run in the page before its own scripts (Playwright's init script): it records
// every call and answers from a script, so a test stands where the program would. Per method, the
// entries of `script[method]` answer the calls in turn; after them `answers[method]` answers
// every call (null when absent). The test pushes event batches into KY.receive itself.
//
// This function is serialised into the page: it must not use anything from its module.
export function installFakeBridge({ answers, script }) {
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const fake = { calls: [], answers, script, answeredAt: {} };
  window.__fake = fake;
  window.KY_TRANSPORT = {
    call(method, args) {
      fake.calls.push({ method, args: copy(args || []), at: performance.now() });
      const queued = fake.script[method];
      const answer = copy(Array.isArray(queued) && queued.length ? queued.shift() : fake.answers[method]);
      fake.answeredAt[method] = performance.now();
      return answer;
    },
  };
}
