#pragma once
// The cloud instance metadata of the host: read from the local cache file, fetched from the cloud's
// metadata endpoint (the OpenStack metadata document) and written back to the cache. No state: the
// caller decides when to fetch and when to trust the cache.
//
// The cache is "<installation path>/run/metadata.conf" (the installation path ends with a separator,
// so two stand before "run"), a key-value file of the nine fields below. The endpoint's address is
// SDK::SystemUtils' metadata endpoint setting.
#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace CORVANITE_Module {

class MetadataUtil {
public:
    // One record of host facts, all text, empty until set.
    struct MetadataInfo {
        std::string timestamp;  // when it was fetched: ms since the epoch, set by the caller
        std::string project_id;
        std::string host_id;    // the document's "uuid"
        std::string image_id;   // "meta" / "metering.image_id" (one member name with a dot)
        std::string image_name;
        std::string enterprise_project_id;
        std::string zone_name;  // the document's "availability_zone"
        std::string support_agents;  // "meta" / "__support_agent_list"
        std::string agent_id;   // the agent id it was fetched for, set by the caller
    };

    // The record's fields by their key names (the same in the cache file and in the metadata
    // report), in the order a save writes them: the kReportedFields that the report carries, then
    // "timestamp" and "agent_id", which only the cache keeps. `Info` is MetadataInfo, const or not.
    static constexpr size_t kReportedFields = 7;
    template <typename Info, typename Field = decltype(&std::declval<Info&>().host_id)>
    static std::array<std::pair<const char*, Field>, 9> Fields(Info& info) {
        return {{
            {"host_id", &info.host_id},
            {"project_id", &info.project_id},
            {"enterprise_project_id", &info.enterprise_project_id},
            {"image_id", &info.image_id},
            {"image_name", &info.image_name},
            {"zone_name", &info.zone_name},
            {"support_agents", &info.support_agents},
            {"timestamp", &info.timestamp},
            {"agent_id", &info.agent_id},
        }};
    }

    static constexpr const char* kMetadataPath = "/openstack/latest/meta_data.json";
    // The HTTP client's deadline for the whole attempt (connection, request, headers and body):
    // an absent, silent or trickling endpoint costs at most this many ms, and a stop of the agent
    // ends the attempt at once.
    static constexpr int kRequestTimeoutMs = 200;

    // True when the cache file was loaded, whatever keys it held (a missing key gives an empty
    // field); false when it does not load, `info` untouched.
    static bool GetMetadataFromLocal(MetadataInfo& info);
    // Fetches the document and sets the seven document fields. True when a JSON object arrived
    // (also one without "meta", whose three fields are then left as they are); false otherwise,
    // `info` untouched. `timestamp` and `agent_id` are never touched. One attempt, no retry.
    static bool GetMetadataFromRemote(MetadataInfo& info);
    // Writes the nine fields, and nothing else, to the cache file: atomically (a temporary file
    // renamed into place, so concurrent saves leave one whole file) and readable and writable by
    // the owner only from its first byte. True when written. A record that the file cannot hold
    // exactly (a value with a line break, a NUL, or blanks at either end) is not written at all,
    // with a warning, and false: the file is left as it was.
    static bool SaveMetadataToLocal(const MetadataInfo& info);

    // "<installation path>/run/metadata.conf"; empty when no installation path is known.
    static std::string GetCachePath();
    // "http://<metadata endpoint>/openstack/latest/meta_data.json"
    static std::string GetMetadataUrl();
};

}  // namespace CORVANITE_Module
