// The seeded generators the fixture scripts draw from. Each script picks one
// generator and a fixed seed of its own, so rerunning it reproduces its file
// byte for byte; none reads the clock or the system's randomness.
//
// A script keeps the generator it was written with: changing one would
// change every fixture drawn from it.

// mulberry32: `rand()` in [0, 1) and `below(n)`, an integer in [0, n).
export function mulberry32(seed) {
  let state = seed >>> 0;
  const rand = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const below = (n) => Math.floor(rand() * n);
  return { rand, below };
}

const MASK64 = 0xffffffffffffffffn;

// splitmix64 over BigInt: `next64()`, a 64-bit BigInt, and `randBelow(n)`,
// 320 bits reduced mod n.
export function splitmix64(seed) {
  let state = BigInt(seed) & MASK64;
  const next64 = () => {
    state = (state + 0x9e3779b97f4a7c15n) & MASK64;
    let z = state;
    z = ((z ^ (z >> 30n)) * 0xbf58476d1ce4e5b9n) & MASK64;
    z = ((z ^ (z >> 27n)) * 0x94d049bb133111ebn) & MASK64;
    return z ^ (z >> 31n);
  };
  const randBelow = (n) => {
    let x = 0n;
    for (let i = 0; i < 5; i++) x = (x << 64n) | next64();
    return x % n;
  };
  return { next64, randBelow };
}

// xorshift32, one byte per step: `nextByte()` and `randomBytes(n)`.
export function xorshift32(seed) {
  let state = seed >>> 0;
  const nextByte = () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state & 0xff;
  };
  const randomBytes = (n) => {
    const b = new Uint8Array(n);
    for (let i = 0; i < n; i++) b[i] = nextByte();
    return b;
  };
  return { nextByte, randomBytes };
}
