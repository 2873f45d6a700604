#pragma once
// Policy of the one-shot host information task "quota_collect_one_shot_task": three switches,
// all false unless the text sets them ({"brisquel": bool, "metadata": bool, "org": bool}; other
// keys ignored). It carries no task condition.
#include <string>

#include "framework/Policy.h"

namespace Engine {

class ConfCollectTaskPolicy : public Framework::TaskPolicy {
public:
    static constexpr const char* kTaskName = "quota_collect_one_shot_task";

    explicit ConfCollectTaskPolicy(const std::string& name);
    ~ConfCollectTaskPolicy() override;

    // False when the text is no JSON (the switches stay as they were); true otherwise.
    bool Parse(const std::string& text) override;

    bool IsBrisquelCollectEnabled() const { return m_brisquel; }  // the sibling agent's serial number
    bool IsMetaDataCollectEnabled() const { return m_metadata; }  // the instance metadata
    bool IsOrgCollectEnabled() const { return m_org; }            // the organisation id

private:
    bool m_brisquel = false;
    bool m_metadata = false;
    bool m_org = false;
};

}  // namespace Engine
