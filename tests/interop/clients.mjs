// The real clients, configured the way the README tells wallet users to.
//
//   const c = ethersClients(node);   // { provider, wallet, ws(), destroy() }
//   const v = viemClients(node);     // { chain, public, wallet, account, ws() }
//
// ethers' JsonRpcProvider batches up to 100 calls by default; the node
// refuses batches above 50, so batchMaxCount is set to 50 everywhere.

import { ethers } from "ethers";
import { createPublicClient, createWalletClient, defineChain, http, webSocket } from "viem";
import { privateKeyToAccount } from "viem/accounts";

export const POLL_MS = 500;

export function ethersClients(node) {
    const network = new ethers.Network("tessaril-devnet", node.chainId);
    const provider = new ethers.JsonRpcProvider(node.url, network, {
        batchMaxCount: 50,
        pollingInterval: POLL_MS,
        staticNetwork: network,
        // a development chain mines within a fraction of a second, faster
        // than ethers' 250 ms cache of identical reads (nonces among them)
        cacheTimeout: -1,
    });
    const wallet = new ethers.Wallet(node.privateKey, provider);
    const sockets = [];
    return {
        provider,
        wallet,
        /// A WebSocket provider on the same node; closed by destroy().
        ws() {
            const p = new ethers.WebSocketProvider(node.wsUrl, network, { staticNetwork: network, cacheTimeout: -1 });
            sockets.push(p);
            return p;
        },
        async destroy() {
            for (const s of sockets) await s.destroy();
            provider.destroy();
        },
    };
}

export function viemClients(node) {
    const chain = defineChain({
        id: node.chainId,
        name: "tessaril devnet",
        nativeCurrency: { name: "Ether", symbol: "ETH", decimals: 18 },
        rpcUrls: { default: { http: [node.url], webSocket: [node.wsUrl] } },
    });
    const account = privateKeyToAccount(node.privateKey);
    const transport = http(node.url, { retryCount: 0 });
    const sockets = [];
    return {
        chain,
        account,
        public: createPublicClient({ chain, transport, pollingInterval: POLL_MS }),
        wallet: createWalletClient({ chain, transport, account, pollingInterval: POLL_MS }),
        /// A public client over WebSocket (subscriptions with eth_subscribe).
        ws() {
            const client = createPublicClient({
                chain,
                transport: webSocket(node.wsUrl, { retryCount: 0, reconnect: false }),
                pollingInterval: POLL_MS,
            });
            sockets.push(client);
            return client;
        },
        /// Closes the WebSocket clients made by ws().
        async destroy() {
            for (const c of sockets) (await c.transport.getRpcClient()).close();
        },
    };
}

/// The 2048-bit logs bloom of a list of logs, by the header's rule: three
/// 11-bit indexes from the first six bytes of Keccak-256 of the address and
/// of each topic.
export function bloomOf(logs) {
    const bits = new Uint8Array(256);
    const add = (hex) => {
        const h = ethers.getBytes(ethers.keccak256(hex));
        for (let i = 0; i < 6; i += 2) {
            const bit = ((h[i] << 8) | h[i + 1]) & 2047;
            bits[255 - (bit >> 3)] |= 1 << (bit & 7);
        }
    };
    for (const log of logs) {
        add(log.address);
        for (const t of log.topics) add(t);
    }
    return ethers.hexlify(bits);
}

/// The next block's base fee from its parent, with the node's rule: a
/// parent fee of 0 counts as 1 gwei, target 15,000,000 gas, change 1/8.
export function nextBaseFee(parentFee, gasUsed) {
    const TARGET = 15_000_000n;
    const fee = parentFee === 0n ? 1_000_000_000n : parentFee;
    if (gasUsed === TARGET) return fee;
    if (gasUsed > TARGET) {
        const delta = (fee * (gasUsed - TARGET)) / (TARGET * 8n);
        return fee + (delta > 1n ? delta : 1n);
    }
    const delta = (fee * (TARGET - gasUsed)) / (TARGET * 8n);
    return fee > delta ? fee - delta : 0n;
}
