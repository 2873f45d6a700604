#pragma once
#include <map>
#include <memory>
#include <string>

// Message kinds that the agent's other features deliver to tasks that can receive them. This module
// receives none of them; the receiver's defaults ignore every one.
namespace Engine {

class FileNotifyMessage {
public:
    virtual ~FileNotifyMessage() = default;
    std::string path;
};

class ProcsMessage {
public:
    struct procInfo {
        unsigned int pid = 0;
        std::string exe;
    };
};

class AssetMessage {
public:
    struct assetInfo {
        std::string name;
    };
};

class FtraceMessage {
public:
    virtual ~FtraceMessage() = default;
};

class AbstractMessageReceiver {
public:
    virtual int FileNotifyMessageAction(FileNotifyMessage*) { return 0; }
    virtual void ProcsMessageAction(int, unsigned int, std::shared_ptr<ProcsMessage::procInfo>) {}
    virtual void AssetMessageAction(unsigned int, const std::map<int, std::shared_ptr<AssetMessage::assetInfo>>&) {}
    virtual void FtraceMessageAction(const FtraceMessage*) {}
    virtual ~AbstractMessageReceiver() {}
};

}  // namespace Engine
