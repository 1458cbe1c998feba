#include "query_port.h"

#include "management_port.h"
#include "miner_replies.h"

namespace minersim {

HandlerOutcome QueryPort::onReceive(SimMiner& miner, std::string& input) {
    static const std::string kWords[] = {"summary", "edevs", "pools"};
    // Blanks and line ends around the word are tolerated (a person typing at the port).
    std::string word = input;
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.pop_back();
    bool known = false, prefix = false;
    for (const auto& w : kWords) {
        known |= word == w;
        prefix |= w.compare(0, word.size(), word) == 0 && word.size() < w.size();
    }
    if (!known && prefix) return HandlerOutcome::needMore();
    input.clear();
    ++miner.requests;

    const SimMinerConfig& c = miner.config;
    JournalEntry entry;
    entry.add("miner", c.address).add("port", unsigned(port_)).add("kind", "query").add("word", word);
    // The mining software's answers: none while powered off, no summary when faulty, no board
    // list when it lost its boards.
    bool answers = known && c.fault != Fault::Silent;
    if (c.state == MinerState::Off) answers = false;
    if (c.state == MinerState::Fault && word == "summary") answers = false;
    if (c.state == MinerState::NoEdevs && word == "edevs") answers = false;
    entry.add("answered", answers);
    journal_.write(entry);
    if (c.fault == Fault::Silent) return HandlerOutcome::silent();
    if (!answers) return HandlerOutcome::close();

    std::string reply;
    if (c.fault == Fault::Garbage) {
        reply = std::string("\x13\x37garbage\x01\x02", 11);
    } else if (word == "summary") {
        reply = summaryText(miner, readingsOf(miner, ++miner.statusReplies));
    } else if (word == "edevs") {
        reply = edevsText(miner, readingsOf(miner, miner.statusReplies));
    } else {
        reply = poolsText(miner, readingsOf(miner, miner.statusReplies));
    }
    reply.push_back('\0');
    return shapedReply(miner, std::move(reply));
}

}  // namespace minersim
