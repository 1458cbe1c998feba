/*
 * Builds the simulator's miner configurations from a JSON fleet file, from generation plans, or
 * from one --miner flag. Every route ends in applyField, which sets one SimMinerConfig field from
 * a key and a json::Value and throws on a value it cannot use; applyObject applies a whole object
 * that way. fleetFromJson fills the defaults first, then appends the generated miners of each plan
 * and after them the listed ones, each expanded over consecutive IPv4 addresses by nextAddress.
 * generateFleet spreads generations and conditions over a plan with weightedSequence and shuffles
 * the conditions with a fixed seed, so the same plan yields the same fleet on every run.
 */
#include "fleet_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

namespace minersim {

// Names must match exactly, case included; on no match the fault is left as it was and false is
// returned.
bool parseFault(const std::string& text, Fault& fault) {
    static const std::pair<const char*, Fault> kNames[] = {
        {"none", Fault::None},       {"refuse", Fault::Refuse},       {"silent", Fault::Silent},
        {"garbage", Fault::Garbage}, {"wrongType", Fault::WrongType}, {"slow", Fault::Slow},
        {"pieces", Fault::Pieces},   {"oversize", Fault::Oversize},   {"trickle", Fault::Trickle}};
    for (const auto& [name, value] : kNames) {
        if (text == name) {
            fault = value;
            return true;
        }
    }
    return false;
}

// Gives back the name parseFault accepts for each value; a value outside the enum falls back to
// "none".
const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::None:
            return "none";
        case Fault::Refuse:
            return "refuse";
        case Fault::Silent:
            return "silent";
        case Fault::Garbage:
            return "garbage";
        case Fault::WrongType:
            return "wrongType";
        case Fault::Slow:
            return "slow";
        case Fault::Pieces:
            return "pieces";
        case Fault::Oversize:
            return "oversize";
        case Fault::Trickle:
            return "trickle";
    }
    return "none";
}

bool parseMinerState(const std::string& text, MinerState& state) {
    static const std::pair<const char*, MinerState> kNames[] = {{"running", MinerState::Running},
                                                                {"fault", MinerState::Fault},
                                                                {"off", MinerState::Off},
                                                                {"noEdevs", MinerState::NoEdevs}};
    for (const auto& [name, value] : kNames) {
        if (text == name) {
            state = value;
            return true;
        }
    }
    return false;
}

const char* minerStateName(MinerState state) {
    switch (state) {
        case MinerState::Running:
            return "running";
        case MinerState::Fault:
            return "fault";
        case MinerState::Off:
            return "off";
        case MinerState::NoEdevs:
            return "noEdevs";
    }
    return "running";
}

bool parseFirmwareFault(const std::string& text, FirmwareFault& fault) {
    if (text == "none") fault = FirmwareFault::None;
    else if (text == "drop") fault = FirmwareFault::Drop;
    else return false;
    return true;
}

bool parsePlatform(const std::string& text, Platform& platform) {
    if (text == "P0") platform = Platform::P0;
    else if (text == "P1") platform = Platform::P1;
    else return false;
    return true;
}

// Returns false only for an unknown key; a known key with an unusable value throws, either from
// the parse helpers or from std::stoul or std::stod on malformed text. Most numeric keys pass the
// field's current value to asInt as its default, and aux is read as hexadecimal text, so "1f"
// gives 31.
bool applyField(SimMinerConfig& m, const std::string& key, const json::Value& v) {
    if (key == "address") m.address = v.asString();
    else if (key == "version") m.apiVersion = int(v.asInt(m.apiVersion));
    else if (key == "aux") m.auxiliary = uint32_t(std::stoul(v.asString("0"), nullptr, 16));
    else if (key == "firmwareDate") m.firmwareDate = int(v.asInt(m.firmwareDate));
    else if (key == "mt00Byte") m.mt00Byte = int(v.asInt(-1));
    else if (key == "delayMs") m.delayMs = int(v.asInt(m.delayMs));
    else if (key == "model") m.model = v.asString(m.model);
    else if (key == "hashBoard") m.hashBoard = v.asString(m.hashBoard);
    else if (key == "hashRate") m.hashRate = std::stod(v.asString("0"));
    else if (key == "mac") m.mac = v.asString();
    else if (key == "voltage") m.voltage = int(v.asInt(m.voltage));
    else if (key == "frequency") m.frequency = int(v.asInt(m.frequency));
    else if (key == "boards") m.boards = int(v.asInt(m.boards));
    else if (key == "psuPower") m.psuPower = std::stod(v.asString("0"));
    else if (key == "coin") m.coin = v.asString(m.coin);
    else if (key == "performanceMode") m.performanceMode = int(v.asInt(m.performanceMode));
    else if (key == "rebootMs") m.rebootMs = int(v.asInt(m.rebootMs));
    else if (key == "logBytes") m.logBytes = int(v.asInt(m.logBytes));
    else if (key == "installMs") m.installMs = int(v.asInt(m.installMs));
    else if (key == "upgradeResult") m.upgradeResult = v.asString(m.upgradeResult);
    else if (key == "chipData") m.chipData = v.asString();
    else if (key == "hashRatePercent") m.hashRatePercent = std::stod(v.asString("100"));
    else if (key == "lostChips") m.lostChips = int(v.asInt(m.lostChips));
    else if (key == "overheat") m.overheat = int(v.asInt(m.overheat));
    else if (key == "wattsPerTh") m.wattsPerTh = std::stod(v.asString("30"));
    else if (key == "platform") {
        if (!parsePlatform(v.asString(), m.platform)) throw std::runtime_error("platform is P0 or P1");
    } else if (key == "firmwareFault") {
        if (!parseFirmwareFault(v.asString(), m.firmwareFault))
            throw std::runtime_error("unknown firmwareFault '" + v.asString() + "'");
    } else if (key == "logFault") {
        if (!parseLogFault(v.asString(), m.logFault))
            throw std::runtime_error("unknown logFault '" + v.asString() + "'");
    } else if (key.rfind("result.", 0) == 0) {
        // result.8=7, result.MT01=0, result.13.4=6: one configured result (the flag form of "results")
        json::Value one;
        // result.13.4=6 becomes the object {"13.4": 6} and goes through the "results" branch, so
        // the flag form and the object form share one parser.
        one.kind = json::Value::Kind::Object;
        one.object[key.substr(7)] = v;
        applyField(m, "results", one);
    } else if (key == "queryPort") {
        const std::string t = v.asString();
        // -1 stands for auto, 1 and 0 for on and off.
        if (t == "auto") m.queryPort = -1;
        else if (t == "true" || t == "1") m.queryPort = 1;
        else if (t == "false" || t == "0") m.queryPort = 0;
        else throw std::runtime_error("queryPort is true, false or auto");
    } else if (key == "state") {
        if (!parseMinerState(v.asString(), m.state)) throw std::runtime_error("unknown state '" + v.asString() + "'");
    } else if (key == "pools") {
        // A pools list replaces the old one entirely, and each entry keeps only its url and user;
        // accounts are replaced the same way.
        m.pools.clear();
        for (const auto& p : v.array) m.pools.push_back({p["url"].asString(), p["user"].asString()});
    } else if (key == "fault") {
        if (!parseFault(v.asString(), m.fault)) throw std::runtime_error("unknown fault '" + v.asString() + "'");
    } else if (key == "accounts") {
        m.accounts.clear();
        for (const auto& [name, password] : v.object) m.accounts[name] = password.asString();
    } else if (key == "results") {
        // Unlike pools and accounts, results merge into what is already set. A four-character name
        // starting with MT is a legacy command, "13.N" sets item N, and any other name must be a
        // decimal type, e.g. "8" sets typedResults[8]; a name such as "MT1" falls through to
        // std::stoul and throws.
        for (const auto& [name, code] : v.object) {
            if (name.size() == 4 && name.rfind("MT", 0) == 0) m.legacyResults[name] = int(code.asInt());
            else if (name.rfind("13.", 0) == 0) m.itemResults[std::stoi(name.substr(3))] = int(code.asInt());
            else m.typedResults[uint32_t(std::stoul(name))] = int(code.asInt());
        }
    } else if (key == "count") {
        // handled by the fleet reader
    } else {
        // Only unknown keys get here, and "count" is accepted above so that fleetFromJson can read
        // it itself.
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

// A single unknown key aborts the whole load and names the key.
void applyObject(SimMinerConfig& m, const json::Value& object) {
    for (const auto& [key, value] : object.object)
        if (!applyField(m, key, value)) throw std::runtime_error("unknown miner field '" + key + "'");
}

// Spreads `count` items over weighted kinds so that every stretch of the sequence holds them
// in proportion (smooth weighted round robin).
std::vector<size_t> weightedSequence(const std::vector<std::pair<std::string, int>>& weights, int count) {
    // Each step adds every weight to that kind's running credit, picks the largest credit (the
    // earliest kind on a tie) and takes the total off it. With a=2, b=1 and count 3 the credits
    // after adding are (2,1), (1,2), (3,0), giving a, b, a. A total of zero or less yields an
    // empty sequence, which generateFleet turns into an error.
    int total = 0;
    for (const auto& w : weights) total += w.second;
    std::vector<size_t> out;
    if (total <= 0) return out;
    std::vector<long long> current(weights.size(), 0);
    out.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        size_t best = 0;
        for (size_t k = 0; k < weights.size(); ++k) {
            current[k] += weights[k].second;
            if (current[k] > current[best]) best = k;
        }
        current[best] -= total;
        out.push_back(best);
    }
    return out;
}

std::vector<std::pair<std::string, int>> weightsFromJson(const json::Value& v) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& [name, weight] : v.object) out.emplace_back(name, int(weight.asInt()));
    return out;
}

}  // namespace

// Reads text such as "typed=3,legacy=1". Empty items, like the middle of "a=1,,b=2", are skipped;
// a weight goes through std::stoi, so "3x" reads as 3, and must not be negative. Names are checked
// later by generateFleet, and a zero weight is kept but never chosen.
std::vector<std::pair<std::string, int>> parseWeights(const std::string& text) {
    std::vector<std::pair<std::string, int>> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string::npos) throw std::runtime_error("expected name=weight in '" + item + "'");
        int weight = 0;
        try {
            weight = std::stoi(item.substr(eq + 1));
        } catch (...) {
            throw std::runtime_error("bad weight in '" + item + "'");
        }
        if (weight < 0) throw std::runtime_error("negative weight in '" + item + "'");
        out.emplace_back(item.substr(0, eq), weight);
    }
    return out;
}

std::vector<SimMinerConfig> generateFleet(const FleetPlan& plan, const SimMinerConfig& defaults) {
    // A count of 0 is allowed and gives no miners, since both sequences then come back empty and
    // still match the size.
    if (plan.count < 0) throw std::runtime_error("a negative fleet size");
    nextAddress(plan.first, 0);  // validates
    static const char* kGenerations[] = {"legacy", "v4", "type19", "type22", "typed", "v15"};
    static const char* kStates[] = {"running", "fault", "off", "noEdevs", "zeroMac", "silent", "refuse"};
    auto check = [](const auto& weights, const auto& names, const char* what) {
        for (const auto& [name, weight] : weights) {
            bool known = false;
            for (const char* n : names) known |= name == n;
            if (!known) throw std::runtime_error(std::string("unknown ") + what + " '" + name + "'");
        }
    };
    // Without a mix every miner is typed, and without states every one is running.
    const auto mix = plan.mix.empty() ? std::vector<std::pair<std::string, int>>{{"typed", 1}} : plan.mix;
    const auto states = plan.states.empty() ? std::vector<std::pair<std::string, int>>{{"running", 1}} : plan.states;
    check(mix, kGenerations, "generation");
    check(states, kStates, "state");
    const auto generations = weightedSequence(mix, plan.count);
    auto conditions = weightedSequence(states, plan.count);
    // Sizes differ only when a weight list totals zero or less while count is positive.
    if (generations.size() != size_t(plan.count) || conditions.size() != size_t(plan.count))
        throw std::runtime_error("the weights add up to nothing");
    // Conditions are scattered over the fleet (the same way every run) rather than following the
    // pattern of the generations.
    std::mt19937 shuffler(20240611);
    std::shuffle(conditions.begin(), conditions.end(), shuffler);

    std::vector<SimMinerConfig> fleet;
    fleet.reserve(size_t(plan.count));
    std::map<std::string, int> seen;  // per generation: the how-manieth miner of it
    for (int i = 0; i < plan.count; ++i) {
        SimMinerConfig m = defaults;
        m.address = nextAddress(plan.first, i);
        const std::string& generation = mix[generations[size_t(i)]].first;
        // n counts miners of this generation only, so the patterns below run per generation: the
        // legacy apiVersion cycles 1, 2, 3, and every fifth legacy miner (n = 4, 9, ...) is a T2.
        const int n = seen[generation]++;
        const uint32_t number = uint32_t(std::hash<std::string>{}(m.address));
        if (generation == "legacy") {
            m.apiVersion = 1 + n % 3;
            m.model = n % 5 == 4 ? "T2" : "T3";
            m.hashBoard = "HB20";
            m.hashRate = m.model == "T2" ? 56 : 96;
            // Core voltages that the power tables list; every fourth power supply reports its output.
            m.voltage = (m.model == "T2" ? 1220 : 1260) + 10 * (n % 21);
            // With n = 3 a T3 gets 1260 + 30 = 1290 and a power reading of 2650; the voltage steps
            // repeat every 21 miners of the generation.
            m.psuPower = n % 4 == 3 ? 2650 : 0;
        } else if (generation == "v4") {
            m.apiVersion = 4;
            m.model = "T2";
            m.hashBoard = "HB20";
            m.hashRate = 56;
            m.firmwareDate = 20210322;
        } else {
            // type19 cycles versions 5 to 7, type22 8 to 14 and typed 5 to 14, while v15, the only
            // other known name, is always 15. Below 8 a miner gets the T3 figures, from 8 on the
            // T3S ones.
            int version = 0;
            if (generation == "type19") version = 5 + n % 3;
            else if (generation == "type22") version = 8 + n % 7;
            else if (generation == "typed") version = 5 + n % 10;
            else version = 15;
            m.apiVersion = version;
            m.model = version < 8 ? "T3" : "T3S";
            m.hashBoard = "HB30";
            m.hashRate = version < 8 ? 104 : 126;
            m.voltage = version < 8 ? 1380 : 1400;
            m.firmwareDate = version < 8 ? 20220901 : 20240611;
            // From version 14 on, the auxiliary word is the low 24 bits of a hash of the address,
            // so it stays tied to that address.
            if (version >= 14) m.auxiliary = number & 0xFFFFFF;
        }
        const std::string& condition = states[conditions[size_t(i)]].first;
        // zeroMac, silent and refuse each set one field and keep the default state; the remaining
        // names are MinerState names that parseMinerState sets.
        if (condition == "zeroMac") m.mac = "00:00:00:00:00:00";
        else if (condition == "silent") m.fault = Fault::Silent;
        else if (condition == "refuse") m.fault = Fault::Refuse;
        else parseMinerState(condition, m.state);
        fleet.push_back(std::move(m));
    }
    return fleet;
}

std::vector<SimMinerConfig> fleetFromJson(const json::Value& document) {
    SimMinerConfig defaults;
    // Defaults come first so that every generated and listed miner starts from them.
    applyObject(defaults, document["defaults"]);
    std::vector<SimMinerConfig> fleet;
    // "generate": one plan or a list of them, each {"count", "first", "mix", "states"}.
    const json::Value& generate = document["generate"];
    std::vector<const json::Value*> plans;
    // generate may be a single object or an array of plans, and generated miners come before the
    // miners list in the result.
    if (generate.kind == json::Value::Kind::Object) plans.push_back(&generate);
    for (const auto& p : generate.array) plans.push_back(&p);
    for (const json::Value* p : plans) {
        FleetPlan plan;
        plan.count = int((*p)["count"].asInt());
        plan.first = (*p)["first"].asString();
        plan.mix = weightsFromJson((*p)["mix"]);
        plan.states = weightsFromJson((*p)["states"]);
        auto more = generateFleet(plan, defaults);
        fleet.insert(fleet.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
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
    // The whole file is read into memory before it is parsed.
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
        if (key == "accounts" || key == "results" || key == "pools" || key == "count" || key == "address" ||
            !applyField(m, key, v))
            throw std::runtime_error("field '" + key + "' cannot be given in --miner");
    }
    // The address is empty here only when the text is empty, because an empty first item already
    // fails the address check.
    if (m.address.empty()) throw std::runtime_error("--miner needs an address");
    return m;
}

}  // namespace minersim
