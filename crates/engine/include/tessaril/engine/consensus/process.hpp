#pragma once
// One core input, driven to its end: the core runs as a coroutine, and each
// effect it yields is carried out (awaited) before the core is resumed with
// the answer. Nothing else of the actor runs meanwhile, so the effects of
// one input never interleave with those of another.
//
//   auto r = co_await process_input<Ctx>(state, metrics, Input::vote(v), handler);
//   // r: the internal fault that must fail the actor, or the core's result
//
// The input handler is a parameter so that tests can put a scripted core
// in place of the real one.

#include <string>
#include <utility>

#include "tessaril/core_consensus/handle.hpp"
#include "tessaril/engine/consensus/phase.hpp"
#include "tessaril/log.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace qor_rarodadezuva_engine::consensus {

namespace cc = qor_rarodadezuva_core_consensus;
namespace ct = qor_rarodadezuva_core_types;
namespace rt = tessaril::runtime;

/// Why an effect was not carried out. An internal fault is a bug of the
/// node's set-up (a signing effect without a signer, a decision without
/// signatures): the actor stops instead of going on.
struct EffectError {
    std::string text;
    bool internal_fault = false;

    [[nodiscard]] static EffectError fault(std::string text) { return EffectError{std::move(text), true}; }
};

template <ct::Context C>
using EffectResult = tessaril::Result<cc::Resume<C>, EffectError>;

/// What process_input ends with: the core's result, or the internal fault
/// that stopped the input (its text).
template <ct::Context C>
using ProcessResult = tessaril::Result<cc::CoreResult<C>, std::string>;

/// The core's own input handler.
template <ct::Context C>
struct CoreInputHandler {
    cc::CoreRun<C> operator()(cc::State<C>& state, const cc::Metrics& metrics, cc::Input<C> input) const {
        return cc::handle_input<C>(state, metrics, std::move(input));
    }
};

/// Runs `input` through `handler` and carries out its effects with
/// `handle_effect` (a callable taking `const cc::Effect<C>&` and returning
/// `rt::Task<EffectResult<C>>`). A failed effect is logged and the core
/// resumes with Continue; an internal fault ends the input at once.
template <ct::Context C, class Handler = CoreInputHandler<C>, class HandleEffect, class S, class M>
rt::Task<ProcessResult<C>> process_input(S& state, const M& metrics, cc::Input<C> input, HandleEffect& handle_effect,
                                         Handler handler = Handler()) {
    cc::CoreRun<C> run = handler(state, metrics, std::move(input));
    const cc::Effect<C>* effect = run.resume(cc::Resume<C>::start());
    while (effect != nullptr) {
        EffectResult<C> answer = co_await handle_effect(*effect);
        if (answer) {
            effect = run.resume(std::move(*answer));
            continue;
        }
        if (answer.error().internal_fault) co_return std::move(answer.error().text);
        TESSARIL_ERROR(TARGET, "Error when processing effect: {}", answer.error().text);
        effect = run.resume(cc::Resume<C>::cont());
    }
    co_return ProcessResult<C>(std::move(run).result());
}

}  // namespace qor_rarodadezuva_engine::consensus
