// Test harness: serves the real JSON-RPC server and the real metrics endpoint on 127.0.0.1 port 0
// (or the given hosts and ports) for the Python drivers in tests/e2e.
//
//   rpc_harness [--backend scripted|engine] [--rpc-bind HOST] [--rpc-port P] [--metrics-bind HOST]
//               [--metrics-port P] [--utxos N] [--engine-wait-ms MS]
//
// Prints "rpc ADDR", "metrics ADDR" and "ready", then reads one command per line on standard input
// and answers each with one line:
//   slot I V                   stores V in slot I of the metrics table      -> ok
//   now                        the metrics clock                            -> seconds
//   answer echo | answer JSON  scripted backend: answer each call with its description, or with
//                              {"result": …} / {"error": {"code", "message"[, "data"]}}   -> ok
//   requests                   scripted backend: the calls recorded so far, then forgets them
//                                                                          -> JSON array
//   engine hold | engine release | engine error on|off | engine stop       -> ok
//   engine parked              the calls the held engine has taken and not answered -> count
// The scripted backend records each RpcRequest; the engine backend is the real EngineBackend over
// a stub engine thread and a published state (rpc_stub_engine.hpp), whose forwarded calls wait
// --engine-wait-ms for the engine (the node's 10 seconds by default).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "pelun-pos-node/src/metrics/metrics.hpp"
#include "pelun-pos-node/src/metrics/server.hpp"
#include "pelun-pos-node/src/engine/rpc_backend.hpp"
#include "pelun-pos-node/src/rpc/server.hpp"
#include "rpc_stub_engine.hpp"

namespace {

namespace rpc = pelun_pos::rpc;
using rpc::Json;

class ScriptedBackend final : public rpc::RpcBackend {
public:
    rpc::RpcOutcome call(rpc::RpcRequest request) override {
        std::lock_guard<std::mutex> l(m_);
        Json d = rpc_stub::describe(request);
        recorded_.push_back(d);
        if (!answer_) return d;
        if (const Json* r = answer_->get("result")) return *r;
        const Json* e = answer_->get("error");
        rpc::RpcError err;
        err.code = std::stoll(e->get("code")->as_number()->text);
        err.message = *e->get("message")->as_string();
        if (const Json* data = e->get("data")) err.data = *data;
        return pelun::Err(std::move(err));
    }
    void set_answer(std::optional<Json> a) {
        std::lock_guard<std::mutex> l(m_);
        answer_ = std::move(a);
    }
    Json take_recorded() {
        std::lock_guard<std::mutex> l(m_);
        Json out = Json::array(std::move(recorded_));
        recorded_.clear();
        return out;
    }

private:
    std::mutex m_;
    std::optional<Json> answer_;
    Json::Array recorded_;
};

std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) return argv[i + 1];
    }
    return fallback;
}

void say(const std::string& line) {
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string backend_kind = arg(argc, argv, "--backend", "scripted");
    const std::string rpc_bind = arg(argc, argv, "--rpc-bind", "127.0.0.1");
    const auto rpc_port = static_cast<std::uint16_t>(std::stoul(arg(argc, argv, "--rpc-port", "0")));
    const std::string metrics_bind = arg(argc, argv, "--metrics-bind", "127.0.0.1");
    const auto metrics_port = static_cast<std::uint16_t>(std::stoul(arg(argc, argv, "--metrics-port", "0")));
    const auto utxos = static_cast<std::uint32_t>(std::stoul(arg(argc, argv, "--utxos", "100")));
    const auto engine_wait = std::chrono::milliseconds(std::stoll(arg(
        argc, argv, "--engine-wait-ms",
        std::to_string(std::chrono::milliseconds(pelun_pos::engine::EngineBackend::ENGINE_WAIT).count()))));

    auto metrics_addr = pelun_pos::metrics::serve(metrics_bind, metrics_port);
    if (!metrics_addr.ok()) {
        std::cerr << metrics_addr.error().message << std::endl;
        return 1;
    }

    std::shared_ptr<ScriptedBackend> scripted;
    std::unique_ptr<rpc_stub::StubEngine> engine;
    std::shared_ptr<rpc::RpcBackend> backend;
    if (backend_kind == "engine") {
        engine = std::make_unique<rpc_stub::StubEngine>();
        backend = std::make_shared<pelun_pos::engine::EngineBackend>(engine->sender(), rpc_stub::published_state(utxos),
                                                          engine_wait);
    } else {
        scripted = std::make_shared<ScriptedBackend>();
        backend = scripted;
    }
    auto rpc_addr = rpc::serve(rpc_bind, rpc_port, backend);
    if (!rpc_addr.ok()) {
        std::cerr << "cannot bind the RPC to " << rpc_bind << ":" << rpc_port << ": " << rpc_addr.error().message
                  << std::endl;
        return 1;
    }
    say("rpc " + rpc_addr->to_string());
    say("metrics " + metrics_addr->to_string());
    say("ready");

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "slot") {
            std::size_t index = 0;
            std::uint64_t value = 0;
            in >> index >> value;
            auto slots = pelun_pos::metrics::NODE.slots();
            pelun_pos::metrics::store(const_cast<pelun_pos::metrics::Slot&>(*slots.at(index)), value);
            say("ok");
        } else if (cmd == "now") {
            say(std::to_string(pelun_pos::metrics::now_unix()));
        } else if (cmd == "answer" && scripted) {
            std::string rest;
            std::getline(in >> std::ws, rest);
            if (rest == "echo") {
                scripted->set_answer(std::nullopt);
            } else {
                auto j = rpc::parse_json(rest);
                if (!j.ok()) {
                    say("bad json");
                    continue;
                }
                scripted->set_answer(*j);
            }
            say("ok");
        } else if (cmd == "requests" && scripted) {
            say(scripted->take_recorded().to_string());
        } else if (cmd == "engine" && engine) {
            std::string what, value;
            in >> what >> value;
            if (what == "parked") {
                say(std::to_string(engine->parked()));
                continue;
            }
            if (what == "hold") engine->hold();
            if (what == "release") engine->release();
            if (what == "error") engine->error_mode(value == "on");
            if (what == "stop") engine->stop();
            say("ok");
        } else if (cmd == "quit") {
            break;
        } else {
            say("unknown command");
        }
    }
    std::fflush(stdout);
    std::_Exit(0);
}
