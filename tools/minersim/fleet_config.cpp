#include "fleet_config.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace minersim {

bool parseFault(const std::string& text, Fault& fault) {
    static const std::pair<const char*, Fault> kNames[] = {
        {"none", Fault::None},         {"refuse", Fault::Refuse}, {"silent", Fault::Silent},
        {"garbage", Fault::Garbage},   {"wrongType", Fault::WrongType}, {"slow", Fault::Slow},
        {"pieces", Fault::Pieces},     {"oversize", Fault::Oversize}};
    for (const auto& [name, value] : kNames) {
        if (text == name) {
            fault = value;
            return true;
        }
    }
    return false;
}

const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::None: return "none";
        case Fault::Refuse: return "refuse";
        case Fault::Silent: return "silent";
        case Fault::Garbage: return "garbage";
        case Fault::WrongType: return "wrongType";
        case Fault::Slow: return "slow";
        case Fault::Pieces: return "pieces";
        case Fault::Oversize: return "oversize";
    }
    return "none";
}

bool applyField(SimMinerConfig& m, const std::string& key, const json::Value& v) {
    if (key == "address") m.address = v.asString();
    else if (key == "version") m.apiVersion = int(v.asInt(m.apiVersion));
    else if (key == "aux") m.auxiliary = uint32_t(std::stoul(v.asString("0"), nullptr, 16));
    else if (key == "firmwareDate") m.firmwareDate = int(v.asInt(m.firmwareDate));
    else if (key == "mt00Byte") m.mt00Byte = int(v.asInt(-1));
    else if (key == "delayMs") m.delayMs = int(v.asInt(m.delayMs));
    else if (key == "model") m.model = v.asString(m.model);
    else if (key == "fault") {
        if (!parseFault(v.asString(), m.fault)) throw std::runtime_error("unknown fault '" + v.asString() + "'");
    } else if (key == "accounts") {
        m.accounts.clear();
        for (const auto& [name, password] : v.object) m.accounts[name] = password.asString();
    } else if (key == "results") {
        for (const auto& [name, code] : v.object) {
            if (name.size() == 4 && name.rfind("MT", 0) == 0) m.legacyResults[name] = int(code.asInt());
            else m.typedResults[uint32_t(std::stoul(name))] = int(code.asInt());
        }
    } else if (key == "count") {
        // handled by the fleet reader
    } else {
        return false;
    }
    return true;
}

namespace {

std::string nextAddress(const std::string& address, int step) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) throw std::runtime_error("bad address '" + address + "'");
    a.s_addr = htonl(ntohl(a.s_addr) + uint32_t(step));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

void applyObject(SimMinerConfig& m, const json::Value& object) {
    for (const auto& [key, value] : object.object)
        if (!applyField(m, key, value)) throw std::runtime_error("unknown miner field '" + key + "'");
}

}  // namespace

std::vector<SimMinerConfig> fleetFromJson(const json::Value& document) {
    SimMinerConfig defaults;
    applyObject(defaults, document["defaults"]);
    std::vector<SimMinerConfig> fleet;
    for (const auto& entry : document["miners"].array) {
        SimMinerConfig m = defaults;
        applyObject(m, entry);
        if (m.address.empty()) throw std::runtime_error("a miner without an address");
        const int count = int(entry["count"].asInt(1));
        for (int i = 0; i < count; ++i) {
            SimMinerConfig copy = m;
            copy.address = nextAddress(m.address, i);
            fleet.push_back(copy);
        }
    }
    return fleet;
}

std::vector<SimMinerConfig> loadFleetFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return fleetFromJson(json::parse(text.str()));
}

SimMinerConfig minerFromFlag(const std::string& text) {
    SimMinerConfig m;
    std::istringstream in(text);
    std::string item;
    bool first = true;
    while (std::getline(in, item, ',')) {
        if (first) {
            m.address = item;
            nextAddress(item, 0);  // validates
            first = false;
            continue;
        }
        const auto eq = item.find('=');
        if (eq == std::string::npos) throw std::runtime_error("expected field=value in '" + item + "'");
        json::Value v;
        v.kind = json::Value::Kind::String;
        v.string = item.substr(eq + 1);
        const std::string key = item.substr(0, eq);
        if (key == "accounts" || key == "results" || key == "count" || key == "address" || !applyField(m, key, v))
            throw std::runtime_error("field '" + key + "' cannot be given in --miner");
    }
    if (m.address.empty()) throw std::runtime_error("--miner needs an address");
    return m;
}

}  // namespace minersim
