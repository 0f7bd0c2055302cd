// Keeps the page at work while a reply is awaited: it allocates all the time, counts through a
// finalization registry how many of its allocations the collector has freed, and reports both on
// the console every second.
(() => {
  let made = 0;
  let collected = 0;
  const freed = new FinalizationRegistry(() => {
    collected += 1;
  });
  setInterval(() => {
    const junk = [];
    for (let i = 0; i < 5000; i += 1) junk.push({ i, text: `item ${i}`, list: [i, i + 1, i + 2] });
    freed.register(junk, made);
    made += 1;
  }, 20);
  setInterval(() => console.log(`busy page: ${made} made, ${collected} collected`), 1000);
})();
