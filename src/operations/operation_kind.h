#pragma once
// The kinds of batch operation and their run flags (a header of its own so that the window can
// name them without the operations' parameter types).

#include <string_view>

namespace tarnix {

// The operation being dispatched, numbered as the window's page − 1.
enum class OperationKind : int { Upgrade = 2, Pools = 3, Password = 4, RemoteControl = 5, Permissions = 6 };

// Run flags: A for upgrade, pools and password (shared: a start button of one of them stops the
// one running), B for remote control, C for permissions.
enum class RunFlag : int { A = 0, B = 1, C = 2 };

RunFlag runFlagOf(OperationKind kind);
std::string_view operationKindName(OperationKind kind);

}  // namespace tarnix
