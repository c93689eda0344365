// Reads [{pattern, start, minutes}] on stdin and prints, for each, the epoch minutes in
// [start, start + minutes) in which the reference matcher fires at least once.
const path = require("path");
const { Cron } = require(path.join(process.argv[2], "node_modules", "croner"));

let input = "";
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const out = JSON.parse(input).map(({ pattern, start, minutes }) => {
    const job = new Cron(pattern, { mode: "6-part", domAndDow: true, timezone: "UTC", paused: true });
    const first = Date.parse(start) / 60000;
    const end = first + minutes;
    const found = [];
    let after = new Date(first * 60000 - 1);
    for (;;) {
      const next = job.nextRun(after);
      if (!next) break;
      const minute = Math.floor(next.getTime() / 60000);
      if (minute >= end) break;
      found.push(minute);
      // one hit per minute is enough; go on from the minute's last millisecond
      after = new Date((minute + 1) * 60000 - 1);
    }
    return found;
  });
  process.stdout.write(JSON.stringify(out));
});
