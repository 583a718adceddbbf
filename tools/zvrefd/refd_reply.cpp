// refd_reply: encoding of the answers (see refd_reply.h).
#include "refd_reply.h"

namespace zvrefd {

namespace {
// Builds each answer as a byte vector in a Wire, from 32-bit integers with the high byte first and
// from texts preceded by their byte count. The encoders share one convention: when a fault
// strikes, faulted is set and cut says how many of the bytes may go out. Nothing is sent here; the
// caller writes the prefix and then performs the fault's action. Broken lists announce one item
// more than they complete, which leaves the reader waiting inside the answer.
void put_int(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// The length counts bytes and no terminator follows: "ab" becomes 00 00 00 02 61 62.
void put_text(std::vector<uint8_t> &out, const std::string &s)
{
    put_int(out, static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// The tail that makes a list end in the middle: one more item announced than sent, and a
// part of that item. With hugelen the extra item is a text whose length is 0xFFFFFFFF.
void put_broken_item(std::vector<uint8_t> &out, bool stats_list, FaultAction action)
{
    if (stats_list) {
        put_int(out, 0x20);  // the code of a pair whose count never comes
        return;
    }
    if (action == FaultAction::hugelen) {
        put_int(out, 0xFFFFFFFFu);
        return;
    }
    // Announces 16 bytes but sends 3, so a reader is left waiting for 13 more.
    put_int(out, 16);
    out.insert(out.end(), {'p', 'a', 'r'});
}
}  // namespace

// Writes the status first and then the requested lists in the order viruses, report, statistics.
// Building stops at the list that carries the fault.
Wire encode_scan_reply(const ScanReply &reply, uint32_t options, FaultAction action, FaultPoint point)
{
    Wire w;
    bool fault = action != FaultAction::none && point != FaultPoint::request;
    if (fault && point == FaultPoint::status) {
        w.faulted = true;
        // The status is still appended below, but with cut at 0 none of it is sent.
        w.cut = 0;
    }
    put_int(w.bytes, reply.status);
    if (fault && point == FaultPoint::in_status) {
        w.faulted = true;
        // Two of the four status bytes go out, so the reader stops in the middle of the integer.
        w.cut = 2;
    }
    const FaultPoint points[3] = {FaultPoint::viruses, FaultPoint::report, FaultPoint::stats};
    for (int list = 0; list < 3 && !w.faulted; ++list) {
        // The list index doubles as the option bit: 0, 1 and 2 give 0x1, 0x2 and 0x4. Skipping a
        // list also skips its fault, so faulted stays false and the reply is sent whole.
        if ((options & (1u << list)) == 0) continue;
        bool broken = fault && point == points[list];
        // A fault on this list wins over a scripted count, because a bare count has no items to
        // break off in.
        if (reply.count[list] && !broken) {
            put_int(w.bytes, static_cast<uint32_t>(*reply.count[list]));
            continue;
        }
        if (list == kListStats) {
            put_int(w.bytes, static_cast<uint32_t>(reply.stats.size() + (broken ? 1 : 0)));
            for (const StatItem &s : reply.stats) {
                put_int(w.bytes, static_cast<uint32_t>(s.code));
                put_int(w.bytes, static_cast<uint32_t>(s.count));
            }
        } else {
            const auto &texts = list == kListViruses ? reply.viruses : reply.report;
            put_int(w.bytes, static_cast<uint32_t>(texts.size() + (broken ? 1 : 0)));
            for (const std::string &t : texts) put_text(w.bytes, t);
        }
        if (broken) {
            put_broken_item(w.bytes, list == kListStats, action);
            w.faulted = true;
            w.cut = w.bytes.size();
        }
    }
    return w;
}

Wire encode_version(int32_t version, QueryFault fault)
{
    Wire w;
    put_int(w.bytes, static_cast<uint32_t>(version));
    // Partial keeps two of the four bytes. The other faults send nothing, hugelen included, since
    // this answer has no length field to inflate.
    if (fault == QueryFault::partial) w.bytes.resize(2);
    else if (fault != QueryFault::none) w.bytes.clear();
    w.faulted = fault != QueryFault::none;
    w.cut = w.bytes.size();
    return w;
}

Wire encode_id(const std::string &id, QueryFault fault)
{
    Wire w;
    switch (fault) {
    case QueryFault::none: put_text(w.bytes, id); break;
    case QueryFault::partial:
        // Announce more than is sent.
        put_int(w.bytes, static_cast<uint32_t>(id.size() + 8));
        w.bytes.insert(w.bytes.end(), id.begin(), id.end());
        break;
    // Only the length is sent; no text follows it.
    case QueryFault::hugelen: put_int(w.bytes, 0xFFFFFFFFu); break;
    case QueryFault::close:
    case QueryFault::stall: break;
    }
    w.faulted = fault != QueryFault::none;
    w.cut = w.bytes.size();
    return w;
}

Wire encode_bases(const std::vector<Base> &bases, QueryFault fault)
{
    Wire w;
    if (fault == QueryFault::close || fault == QueryFault::stall) {
        w.faulted = true;
        return w;
    }
    bool broken = fault != QueryFault::none;
    // With two bases and a partial or hugelen fault the count says 3: both bases are sent in full
    // and the third breaks off below.
    put_int(w.bytes, static_cast<uint32_t>(bases.size() + (broken ? 1 : 0)));
    for (const Base &b : bases) {
        put_text(w.bytes, b.name);
        put_int(w.bytes, static_cast<uint32_t>(b.records));
    }
    if (fault == QueryFault::hugelen) {
        put_int(w.bytes, 0xFFFFFFFFu);
    } else if (fault == QueryFault::partial) {
        put_int(w.bytes, 16);
        w.bytes.insert(w.bytes.end(), {'p', 'a', 'r'});
    }
    w.faulted = broken;
    w.cut = w.bytes.size();
    return w;
}

}  // namespace zvrefd
