// A stock EtherNet/IP client (npm ethernet-ip) talking to the simulator at argv[2] (port 44818,
// the only port that client dials). It reads, writes and group-reads the tags the test set up and
// prints one JSON line per step on standard output; any failure ends it with status 1.
//
// Usage: node ethernet_ip_peer.js <address> [bench <rounds>]

const { Controller, Tag, TagGroup } = require("ethernet-ip");

const address = process.argv[2];
const mode = process.argv[3] || "interop";

const say = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

async function interop(plc) {
    say({ step: "connected", name: plc.properties.name, serial: plc.properties.serial_number });

    const count = new Tag("Count");
    const speed = new Tag("Speed");
    const run = new Tag("Run");
    const elem = new Tag("Arr[3]");
    const scoped = new Tag("Total", "Main");
    for (const t of [count, speed, run, elem, scoped]) await plc.readTag(t);
    say({ step: "read", Count: count.value, Speed: speed.value, Run: run.value, Arr3: elem.value, Total: scoped.value });

    await plc.writeTag(count, 4321);
    await plc.writeTag(speed, -0.5);
    await plc.writeTag(run, false);
    await plc.writeTag(elem, 77);
    say({ step: "written" });

    const group = new TagGroup();
    const g = [new Tag("Count"), new Tag("Speed"), new Tag("Run"), new Tag("Arr[3]")];
    for (const t of g) group.add(t);
    await plc.readTagGroup(group);
    say({ step: "group-read", Count: g[0].value, Speed: g[1].value, Run: g[2].value, Arr3: g[3].value });

    g[0].value = 99;
    g[1].value = 2.25;
    await plc.writeTagGroup(group);
    say({ step: "group-written" });
}

// Tag-group reads of the tags Bench0..Bench<n-1> (DINT), for `rounds` rounds: the rate.
async function bench(plc, n, rounds) {
    const group = new TagGroup();
    for (let i = 0; i < n; i++) group.add(new Tag(`Bench${i}`));
    await plc.readTagGroup(group);
    const start = process.hrtime.bigint();
    for (let r = 0; r < rounds; r++) await plc.readTagGroup(group);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    say({ step: "bench", tags: n, rounds, per_second: rounds / seconds });
}

(async () => {
    const plc = new Controller();
    try {
        await plc.connect(address, 0);
        if (mode === "bench") await bench(plc, Number(process.argv[4]), Number(process.argv[5]));
        else await interop(plc);
        plc.destroy();
        process.exit(0);
    } catch (err) {
        say({ step: "error", error: String(err && (err.message || JSON.stringify(err))) });
        process.exit(1);
    }
})();
