// A stock EtherNet/IP client (npm ethernet-ip) talking to the simulator at argv[2] (port 44818,
// the only port that client dials). It reads, writes and group-reads the tags the test set up and
// prints one JSON line per step on standard output; any failure ends it with status 1.
//
// Usage: node ethernet_ip_peer.js <address> [bench <tags> <rounds> | rules]
//
// "rules" asks what a controller refuses or serves beyond plain reads and writes: a write of the
// wrong type, a write and a read of a tag the controller does not have, single bits written with
// Read-Modify-Write, an array read of several elements and a group read with one bad tag.

const { Controller, Tag, TagGroup, EthernetIP } = require("ethernet-ip");
const { Types } = EthernetIP.CIP.DataTypes;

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

// The outcome of one call: its error as the controller stated it, or none.
async function outcome(promise) {
    try {
        await promise;
        return { error: null };
    } catch (err) {
        if (err && typeof err.generalStatusCode === "number")
            return { error: { status: err.generalStatusCode, extended: err.extendedStatus || [] } };
        return { error: { text: String(err && (err.message || err)) } };
    }
}

async function rules(plc) {
    const count = new Tag("Count");
    await plc.readTag(count);
    // An INT written to the DINT Count, and a DINT to a tag the controller does not have.
    const asInt = new Tag("Count", null, Types.INT);
    const wrongType = await outcome(plc.writeTag(asInt, 5));
    await plc.readTag(count);
    say({ step: "wrong-type", ...wrongType, count: count.value });
    const ghost = new Tag("Ghost", null, Types.DINT);
    const ghostWrite = await outcome(plc.writeTag(ghost, 7));
    const ghostRead = await outcome(plc.readTag(new Tag("Ghost")));
    say({ step: "unknown-tag", write: ghostWrite.error, read: ghostRead.error });

    // Bits of the DINT Flags: this client writes a bit with Read-Modify-Write.
    const bit3 = new Tag("Flags.3");
    const bit0 = new Tag("Flags.0");
    await plc.readTag(bit3);
    await plc.readTag(bit0);
    const set = await outcome(plc.writeTag(bit3, true));
    const cleared = await outcome(plc.writeTag(bit0, false));
    const flags = new Tag("Flags");
    await plc.readTag(flags);
    await plc.readTag(bit3);
    say({ step: "bits", set: set.error, cleared: cleared.error, flags: flags.value, bit3: bit3.value });

    // Three elements from Arr[3]: the client keeps the first; the reply carries all three.
    let raw = null;
    plc.on("Read Tag", (err, data) => { if (!err) raw = data; });
    const elem = new Tag("Arr[3]");
    const read3 = await outcome(plc.readTag(elem, 3));
    const elements = raw ? [0, 1, 2].filter((i) => raw.length >= 4 + 2 * i).map((i) => raw.readInt16LE(2 + 2 * i)) : null;
    say({ step: "elements", ...read3, first: elem.value, elements, bytes: raw ? raw.length - 2 : null });

    // A group of three with a bad tag in the middle: each embedded reply has its own status.
    const group = new TagGroup();
    const members = [new Tag("Count"), new Tag("Nope"), new Tag("Speed")];
    for (const t of members) group.add(t);
    let replies = null;
    plc.on("Multiple Service Packet", (err, data) => { if (Array.isArray(data)) replies = data; });
    const grouped = await outcome(plc.readTagGroup(group));
    const statuses = replies ? replies.map((r) => r.generalStatusCode) : null;
    const values = replies ? replies.map((r, i) => {
        if (r.generalStatusCode !== 0) return null;
        members[i].parseReadMessageResponse(r.data);
        return members[i].value;
    }) : null;
    say({ step: "group-with-bad-tag", ...grouped, statuses, values });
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
        else if (mode === "rules") await rules(plc);
        else await interop(plc);
        plc.destroy();
        process.exit(0);
    } catch (err) {
        say({ step: "error", error: String(err && (err.message || JSON.stringify(err))) });
        process.exit(1);
    }
})();
