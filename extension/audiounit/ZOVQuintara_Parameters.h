#pragma once
// The instrument's parameter tree: 20 global parameters (0-19) and a 128-entry velocity curve
// (1000-1127) in two groups. Values set on the tree land in the kernel's slots; values read from the
// tree come from there.

#include <memory>
#include <vector>

#include "platform/audiotoolbox/AUParameter.h"

namespace zq {

class ZOVQuintaraDSPKernelAdapter;
class ZOVQuintara_AudioUnit;

class ZOVQuintara_Parameters {
public:
    // Builds the tree, pushes every default into the kernel, then binds the tree's callbacks to it.
    explicit ZOVQuintara_Parameters(std::shared_ptr<ZOVQuintaraDSPKernelAdapter> kernelAdapter);

    ZOVQuintara_AudioUnit* unit = nullptr;  // nothing sets it
    std::shared_ptr<au::AUParameterTree> parameterTree;
    std::vector<std::shared_ptr<au::AUParameterGroup>> groups;

    void buildParameterTree();

    // The default of velocity entry i: sqrt(i / 127) * 127 in single precision, kept within 1-127.
    static float defaultVelocity(int i);
};

}  // namespace zq
