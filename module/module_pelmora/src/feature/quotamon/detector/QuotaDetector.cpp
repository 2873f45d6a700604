#include "feature/quotamon/detector/QuotaDetector.h"

#include <utility>

#include "sdk/TimeUtils.h"

QuotaDetector::QuotaDetector(std::string name) : SDK::BaseChecker(std::move(name)) {}

QuotaDetector::~QuotaDetector() = default;

void QuotaDetector::SetPid(unsigned int pid) { m_pid = pid; }

unsigned int QuotaDetector::GetPid() const { return m_pid; }

void QuotaDetector::SetPath(const std::string& path) { m_path = path; }

std::string QuotaDetector::GetPath() const { return m_path; }

void QuotaDetector::SetType(SWITCH_TYPE type) { m_type = type; }

SWITCH_TYPE QuotaDetector::GetType() const { return m_type; }

void QuotaDetector::SetQuotaType(QUOTA_TYPE quota) { m_quotaType = quota; }

QUOTA_TYPE QuotaDetector::GetQuotaType() const { return m_quotaType; }

std::string QuotaDetector::ItemKey(const std::string& name, SWITCH_TYPE type) {
    return name + "_" + std::to_string(static_cast<int>(type));
}

void QuotaDetector::WriteItem(std::map<std::string, _ITEM_INFO>& result, const std::string& key, uint64_t time,
                              std::map<std::string, std::string>&& values) {
    _ITEM_INFO& item = result[key];
    item.time = time;
    item.values = std::move(values);
}

bool QuotaDetector::WriteTimeOnlyProcessItem(std::map<std::string, _ITEM_INFO>& result) const {
    if (GetPid() == 0) {
        return false;
    }
    WriteItem(result, ItemKey(GetName(), GetType()), SDK::TimeUtils::GetCurrentTimestampS(),
              std::map<std::string, std::string>());
    return true;
}
