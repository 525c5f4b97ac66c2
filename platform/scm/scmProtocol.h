#pragma once
// The operations of the manager's socket protocol: one newline-framed JSON
// object a message, {"op": <name>, "id": <number>, ...}; replies carry the
// same "id" and an "error" number (0 on success), events carry "event"
// instead of "id". The daemon, the manager API and the dispatcher all take the
// names from here, so that no side can rename one alone.

namespace mirel::scm::op {

// A service process's dispatcher.
inline constexpr char Dispatch[] = "dispatch"; // token → name, args, startedAtBoot
inline constexpr char Status[] = "status";     // status report; no reply
inline constexpr char Ack[] = "ack";           // a control was handled; no reply

// Managers (which of them need the right to manage services: manager.h).
inline constexpr char Create[] = "create";           // config
inline constexpr char Update[] = "update";           // config
inline constexpr char Delete[] = "delete";           // name
inline constexpr char Start[] = "start";             // name, args → status
inline constexpr char Lock[] = "lock";
inline constexpr char Unlock[] = "unlock";
inline constexpr char LockStatus[] = "lockStatus";   // → locked
inline constexpr char Query[] = "query";             // name → status
inline constexpr char QueryConfig[] = "queryConfig"; // name → config
inline constexpr char Watch[] = "watch";             // name (empty: every service) → status, then events
inline constexpr char Control[] = "control";         // name, control → status once handled

} // namespace mirel::scm::op
