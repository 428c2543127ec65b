#include "libp2p/src/gossipsub/rpc_split.hpp"

#include <string>

namespace libp2p::gossipsub {

namespace {

std::size_t varint_size(std::size_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}
// Encoded size of a length-delimited field with a one-byte tag.
std::size_t field_size(std::size_t len) { return 1 + varint_size(len) + len; }

class Packer {
public:
    Packer(std::size_t max, std::vector<pb::RPC>& out) : max_(max), out_(out) {}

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
        add(*cur_.mutable_control());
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
        cur_ = pb::RPC();
        top_ = 0;
        ctrl_ = 0;
    }
    std::size_t max_;
    std::vector<pb::RPC>& out_;
    pb::RPC cur_;
    std::size_t top_ = 0;
    std::size_t ctrl_ = 0;
};

// Cuts an id list into groups whose entry (with `fixed` bytes of other fields) fits `limit`.
template <class Ids>
std::vector<std::vector<std::string>> chunk_ids(const Ids& ids, std::size_t fixed, std::size_t limit) {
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

std::vector<pb::RPC> split_rpc(const pb::RPC& rpc, std::size_t max_size) {
    if (rpc.ByteSizeLong() <= max_size) return {rpc};
    std::vector<pb::RPC> out;
    Packer p(max_size, out);
    for (const auto& s : rpc.subscriptions())
        p.top(s.ByteSizeLong(), [&](pb::RPC& r) { *r.add_subscriptions() = s; });
    for (const auto& m : rpc.publish())
        p.top(m.ByteSizeLong(), [&](pb::RPC& r) { *r.add_publish() = m; });
    if (rpc.has_control()) {
        const pb::ControlMessage& c = rpc.control();
        for (const auto& ih : c.ihave()) {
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
    p.finish();
    return out;
}

}  // namespace libp2p::gossipsub
