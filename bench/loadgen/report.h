#pragma once

// The lines a run prints: prose for a reader, then one RESULT line of key=value pairs for the
// scripts (compare.sh, backplane.sh), whose names and formats they rely on.

#include <cstdint>

#include "options.h"
#include "stats.h"

void ReportConnections(std::uint32_t clients, double seconds);
void ReportMessages(const Options& o, const DeliveryStats& stats, const ServerSamples& server,
                    const MessageFigures& f);
void ReportIdle(const Options& o, const IdleMemory& memory, std::uint64_t mangled);
/// A reconnect storm: every client upgraded `seconds` after the first connect, `retries` of them
/// begun again; the server's figures before it and once all were upgraded.
void ReportStorm(const Options& o, double seconds, std::uint64_t retries, const ServerFigures& before,
                 const ServerFigures& after, std::uint64_t mangled);
