// The header hash of the node's built-in default genesis, the judge of the
// line `tessaril init` logs on an empty data directory: @ethereumjs/block
// hashes the London header of chain 734861 at 2024-01-01 00:00:00 UTC with
// the extra data "Tessaril Genesis", no accounts and no stakes (every trie
// root, the staking root in mix_hash included, is the empty-trie root; no
// BFT data, so the ommers hash is zero).
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createBlockHeader } from '@ethereumjs/block';
import { Common, Mainnet, Hardfork } from '@ethereumjs/common';
import { bytesToHex } from '@noble/hashes/utils.js';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/node/tests/data/node_genesis.json');

const EMPTY_ROOT = '0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421';
const ZERO32 = '0x' + '00'.repeat(32);
const chain_id = 734861;
const timestamp = 1704067200;
const extra = new TextEncoder().encode('Tessaril Genesis');

const common = new Common({ chain: Mainnet, hardfork: Hardfork.London });
const header = createBlockHeader({
  parentHash: ZERO32,
  uncleHash: ZERO32,
  coinbase: '0x' + '00'.repeat(20),
  stateRoot: EMPTY_ROOT,
  transactionsTrie: EMPTY_ROOT,
  receiptTrie: EMPTY_ROOT,
  difficulty: 0n,
  number: 0n,
  gasLimit: 30000000n,
  gasUsed: 0n,
  timestamp: BigInt(timestamp),
  extraData: extra,
  mixHash: EMPTY_ROOT,
  nonce: '0x0000000000000000',
  baseFeePerGas: 1000000000n,
}, { common, skipConsensusFormatValidation: true });

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify({
  generated_by: 'tools/oracles/node_genesis.mjs; do not edit',
  default_genesis: {
    chain_id,
    timestamp,
    extra_data: '0x' + bytesToHex(extra),
    hash: '0x' + bytesToHex(header.hash()),
  },
}, null, 2) + '\n');
