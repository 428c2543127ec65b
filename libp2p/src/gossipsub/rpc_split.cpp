/*
 * Splits an outgoing RPC that is over a byte cap into RPCs that each fit. split_rpc hands each
 * subscription, then each message, then the IHAVE, IWANT, GRAFT and PRUNE entries in turn to a
 * Packer. The Packer keeps a running size for the RPC it is filling and starts a new one when the
 * next entry would go over the cap. chunk_ids first cuts long id lists so that each piece fits in
 * an otherwise empty RPC.
 */
#include "libp2p/src/gossipsub/rpc_split.hpp"

#include <string>

namespace libp2p::gossipsub {

namespace {

// Sizes are summed, not encoded: top_ holds the fields outside the control part and ctrl_ the
// control entries, whose enclosing control field is counted only once it holds an entry.
class Packer {
public:
    Packer(std::size_t max, std::vector<OutRpc>& out) : max_(max), out_(out) {}

    template <class AddFn>
    void top(std::size_t item_len, AddFn add) {
        std::size_t f = field_size(item_len);
        if (total(top_ + f, ctrl_) > max_ && !empty()) flush();
        if (total(top_ + f, ctrl_) > max_) return;  // cannot fit even alone
        add(cur_);
        top_ += f;
    }
    template <class AddFn>
    void control(std::size_t item_len, AddFn add) {
        std::size_t f = field_size(item_len);
        if (total(top_, ctrl_ + f) > max_ && !empty()) flush();
        if (total(top_, ctrl_ + f) > max_) return;
        add(*cur_.rest.mutable_control());
        ctrl_ += f;
    }
    // Room left for one more control entry's content in an empty RPC.
    std::size_t max_control_item() const { return max_ > 16 ? max_ - 16 : 0; }
    void finish() {
        if (!empty()) flush();
    }

private:
    std::size_t total(std::size_t top, std::size_t ctrl) const {
        return top + (ctrl > 0 ? field_size(ctrl) : 0);
    }
    bool empty() const { return top_ == 0 && ctrl_ == 0; }
    void flush() {
        out_.push_back(std::move(cur_));
        cur_ = OutRpc();
        top_ = 0;
        ctrl_ = 0;
    }
    std::size_t max_;
    std::vector<OutRpc>& out_;
    OutRpc cur_;
    std::size_t top_ = 0;
    std::size_t ctrl_ = 0;
};

// Cuts an id list into groups whose entry (with `fixed` bytes of other fields) fits `limit`.
template <class Ids>
std::vector<std::vector<std::string>> chunk_ids(const Ids& ids, std::size_t fixed, std::size_t limit) {
    // Starts with one group, so an empty id list still yields one piece; an id that alone exceeds
    // the limit gets a group of its own instead of being lost here.
    std::vector<std::vector<std::string>> groups(1);
    std::size_t len = fixed;
    for (const std::string& id : ids) {
        std::size_t f = field_size(id.size());
        if (len + f > limit && !groups.back().empty()) {
            groups.emplace_back();
            len = fixed;
        }
        groups.back().push_back(id);
        len += f;
    }
    return groups;
}

}  // namespace

std::vector<OutRpc> split_rpc(const OutRpc& rpc, std::size_t max_size) {
    // Within the cap the RPC is returned whole.
    if (rpc.byte_size() <= max_size) return {rpc};
    std::vector<OutRpc> out;
    Packer p(max_size, out);
    for (const auto& s : rpc.rest.subscriptions())
        p.top(s.ByteSizeLong(), [&](OutRpc& r) { *r.rest.add_subscriptions() = s; });
    for (const auto& m : rpc.messages)
        p.top(m->bytes.size(), [&](OutRpc& r) { r.messages.push_back(m); });
    if (rpc.rest.has_control()) {
        const pb::ControlMessage& c = rpc.rest.control();
        for (const auto& ih : c.ihave()) {
            // The topic is repeated in every piece, so its size is counted as fixed for each
            // chunk.
            std::size_t fixed = ih.has_topicid() ? field_size(ih.topicid().size()) : 0;
            for (auto& ids : chunk_ids(ih.messageids(), fixed, p.max_control_item())) {
                pb::ControlIHave piece;
                if (ih.has_topicid()) piece.set_topicid(ih.topicid());
                for (auto& id : ids) piece.add_messageids(std::move(id));
                p.control(piece.ByteSizeLong(), [&](pb::ControlMessage& cm) { *cm.add_ihave() = piece; });
            }
        }
        for (const auto& iw : c.iwant()) {
            for (auto& ids : chunk_ids(iw.messageids(), 0, p.max_control_item())) {
                pb::ControlIWant piece;
                for (auto& id : ids) piece.add_messageids(std::move(id));
                p.control(piece.ByteSizeLong(), [&](pb::ControlMessage& cm) { *cm.add_iwant() = piece; });
            }
        }
        for (const auto& g : c.graft())
            p.control(g.ByteSizeLong(), [&](pb::ControlMessage& cm) { *cm.add_graft() = g; });
        for (const auto& pr : c.prune())
            p.control(pr.ByteSizeLong(), [&](pb::ControlMessage& cm) { *cm.add_prune() = pr; });
    }
    // The last, partly filled RPC goes out only if it holds something.
    p.finish();
    return out;
}

std::vector<pb::RPC> split_rpc(const pb::RPC& rpc, std::size_t max_size) {
    if (rpc.ByteSizeLong() <= max_size) return {rpc};
    std::vector<pb::RPC> out;
    // Only an oversized RPC is converted; each piece is turned back into a plain RPC.
    for (const auto& piece : split_rpc(OutRpc::of(rpc), max_size)) out.push_back(piece.materialise());
    return out;
}

}  // namespace libp2p::gossipsub
