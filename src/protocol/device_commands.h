#pragma once
// Remote control of one miner: every option of the remote-control chooser as one operation, and
// the dispatch from a RemoteRequest to it. Each operation reports Success or Failed; options
// without a legacy command report Failed for legacy miners without any command exchange.

#include <string>

#include "protocol/miner_interface.h"
#include "protocol/operation_exchange.h"
#include "protocol/operation_params.h"

namespace tarnix {

// Typed: command type 8, empty, the API version detected afresh just before sending. Legacy:
// the short frame "MT01".
OperationResult rebootMiner(CMinerInterface& client, const std::string& address);

// `resume` 1 resumes, 0 suspends. API version 12 and higher: configuration item 8. Below 12 a
// resume is refused without sending; a suspend goes as command type 9 (versions 4 to 11) or as
// the legacy "MT18" (below 4).
OperationResult miningControl(CMinerInterface& client, const std::string& address, int resume);

// Typed only: command type 11.
OperationResult restoreDhcp(CMinerInterface& client, const std::string& address);

// Typed: command type 10. Legacy: "MT99" with the command line /usr/bin/restore-factory-settings,
// with the standard legacy credential from API version 2, without a login block below.
OperationResult restoreFactorySettings(CMinerInterface& client, const std::string& address);

// The value of the LED item: firmware dated 20190802 or later takes "red 200 100 0|green 200 100 0"
// to flash and "auto" for normal, older firmware 1 and 0.
std::string ledItemValue(bool flash, int firmwareDate);
// Typed only: configuration item 1 with the value for the miner's firmware date.
OperationResult setLeds(CMinerInterface& client, const std::string& address, bool flash);

// `mode` 0 normal, 1 low power, 2 high performance. Typed: command type 5 "%d". Legacy (API
// version 3 only): "MT25" with the standard legacy credential and "%d".
OperationResult setPerformanceMode(CMinerInterface& client, const std::string& address, int mode);

// Typed only: command type 12 with "1" (enable) or "0".
OperationResult switchWebPools(CMinerInterface& client, const std::string& address, int enable);

// API version 9 and higher: configuration item 4 with the signed percentage ("4=-10").
OperationResult adjustFrequency(CMinerInterface& client, const std::string& address, int percentage);

// Typed only: configuration item 6 (the miner's API) or 7 (fast boot), 1 on, 0 off.
OperationResult switchMinerApi(CMinerInterface& client, const std::string& address, int enable);
OperationResult switchFastBoot(CMinerInterface& client, const std::string& address, int enable);

// The operation of the request's option with its parameter (ExportLog: the log export into
// the request's folder).
OperationResult runRemoteCommand(CMinerInterface& client, const std::string& address, const RemoteRequest& request);
// The same for a miner whose one detection of the operation has been made (and not refused).
OperationResult runRemoteCommand(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                                 const RemoteRequest& request);

}  // namespace tarnix
