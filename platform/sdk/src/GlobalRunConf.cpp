#include "sdk/GlobalRunConf.h"

namespace SDK {

GlobalRunConf& GlobalRunConf::GetInstance() {
    static GlobalRunConf instance;
    return instance;
}

}  // namespace SDK
