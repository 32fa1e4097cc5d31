/*
 * Implements a tree of parameters whose values can be read, set, observed and converted to and
 * from text. Groups own their children through shared pointers, and children point back with a raw
 * parent pointer; lookups of callbacks, paths and the root climb those pointers. Setting a value
 * stores it, calls the nearest value observer, then the token observers on each level up to the
 * root. Outside a tree a parameter falls back to its stored value and built-in text conversion,
 * and notifies nobody. Each node's mutex guards its callbacks and observers, which are copied out
 * and called unlocked.
 */
#include "platform/audiotoolbox/AUParameter.h"

#include <cmath>
#include <cstdlib>

#include "platform/foundation/Format.h"

namespace au {

namespace {
// One counter serves all nodes, so an originator token names a single registration wherever
// notify() meets it on the way up.
std::atomic<AUParameterObserverToken> gNextToken{1};
}

// ---- AUParameterNode

AUParameterNode::AUParameterNode(std::string identifier, std::string displayName)
    : identifier_(std::move(identifier)), displayName_(std::move(displayName)) {}

AUParameterNode::~AUParameterNode() = default;

std::string AUParameterNode::keyPath() const {
    std::string path = identifier_;
    // Prepends each enclosing identifier: "cutoff" in group "filter" gives "filter.cutoff".
    for (const AUParameterGroup* g = parent_; g != nullptr; g = g->parent_) {
        if (g->identifier_.empty()) continue;  // the tree itself has no identifier
        path = g->identifier_ + "." + path;
    }
    return path;
}

AUParameterTree* AUParameterNode::tree() const {
    const AUParameterNode* n = this;
    while (n->parent_ != nullptr) n = n->parent_;
    // Null when the topmost node is not a tree, as for a loose parameter or a group not yet placed
    // in one. Other methods use this as their test for whether callbacks apply.
    return const_cast<AUParameterTree*>(dynamic_cast<const AUParameterTree*>(n));
}

AUParameterObserverToken AUParameterNode::tokenByAddingParameterObserver(AUParameterObserver observer) {
    const AUParameterObserverToken token = gNextToken.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.push_back({token, std::move(observer)});
    return token;
}

void AUParameterNode::removeParameterObserver(AUParameterObserverToken token) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searches this node alone, so the token must go back to the node that issued it; an unknown
    // token changes nothing. A notification that has already copied the list can still call the
    // removed observer.
    std::erase_if(observers_, [token](const ObserverEntry& e) { return e.token == token; });
}

void AUParameterNode::setImplementorValueObserver(AUImplementorValueObserver f) {
    std::lock_guard<std::mutex> lock(mutex_);
    valueObserver_ = std::move(f);
}
void AUParameterNode::setImplementorValueProvider(AUImplementorValueProvider f) {
    std::lock_guard<std::mutex> lock(mutex_);
    valueProvider_ = std::move(f);
}
void AUParameterNode::setImplementorStringFromValueCallback(AUImplementorStringFromValueCallback f) {
    std::lock_guard<std::mutex> lock(mutex_);
    stringFromValue_ = std::move(f);
}
void AUParameterNode::setImplementorValueFromStringCallback(AUImplementorValueFromStringCallback f) {
    std::lock_guard<std::mutex> lock(mutex_);
    valueFromString_ = std::move(f);
}

std::vector<AUParameterNode::ObserverEntry> AUParameterNode::observersSnapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy so that observers run without the lock and may add or remove observers on the
    // same node; the mutex is not recursive.
    return observers_;
}

// The nearest callback of a kind, looking from this node outwards.
#define ZQ_NEAREST(member)                                    \
    for (const AUParameterNode* n = this; n; n = n->parent_) { \
        std::lock_guard<std::mutex> lock(n->mutex_);           \
        if (n->member) return n->member;                       \
    }                                                          \
    return {};

// These four climb from the node to the root, locking one node at a time, and return a copy of the
// first callback set, so a parameter's own overrides its group's and the tree's. The result is
// empty when none is set.
AUImplementorValueObserver AUParameterNode::valueObserver() const { ZQ_NEAREST(valueObserver_) }
AUImplementorValueProvider AUParameterNode::valueProvider() const { ZQ_NEAREST(valueProvider_) }
AUImplementorStringFromValueCallback AUParameterNode::stringFromValue() const { ZQ_NEAREST(stringFromValue_) }
AUImplementorValueFromStringCallback AUParameterNode::valueFromString() const { ZQ_NEAREST(valueFromString_) }
#undef ZQ_NEAREST

// ---- AUParameter

AUParameter::AUParameter(Info info) : AUParameterNode(info.identifier, info.name), info_(std::move(info)) {}

AUValue AUParameter::value() const {
    if (tree() != nullptr) {
        // A provider's answer is returned without being written to value_.
        if (auto provider = valueProvider()) return provider(const_cast<AUParameter&>(*this));
    }
    return value_.load(std::memory_order_relaxed);
}

void AUParameter::setValue(AUValue value) { notify(value, nullptr); }

// The pointer to this local copy stays valid because notify() finishes before returning.
void AUParameter::setValue(AUValue value, AUParameterObserverToken originator) { notify(value, &originator); }

void AUParameter::notify(AUValue value, const AUParameterObserverToken* skip) {
    // Stored before anyone is told, so an observer that reads back the stored value sees the new
    // one. The value is neither clamped to min and max nor compared with the old one; setting an
    // equal value notifies again.
    value_.store(value, std::memory_order_relaxed);
    if (tree() == nullptr) return;
    // Just one value observer runs, the nearest, and the originator token does not silence it;
    // that token affects only the loop below.
    if (auto observer = valueObserver()) observer(*this, value);
    for (const AUParameterNode* n = this; n != nullptr; n = n->parent_) {
        for (const auto& entry : n->observersSnapshot()) {
            if (skip != nullptr && entry.token == *skip) continue;
            if (entry.observer) entry.observer(info_.address, value);
        }
    }
}

std::string AUParameter::stringFromValue(const AUValue* value) const {
    if (tree() != nullptr) {
        // The callback receives the pointer as given, null included; null stands for the current
        // value in the fallback below.
        if (auto callback = AUParameterNode::stringFromValue()) return callback(const_cast<AUParameter&>(*this), value);
    }
    const AUValue v = value != nullptr ? *value : this->value();
    if (info_.valueStrings && std::isfinite(v)) {
        // Strings count up from min: with min 1, a value of 2.7 gives floor(1.7) = 1, the second
        // string. Values outside the list, and NaN or infinity, are printed as numbers.
        const double index = std::floor(double(v) - double(info_.min));
        if (index >= 0 && index < double(info_.valueStrings->size())) return (*info_.valueStrings)[std::size_t(index)];
    }
    return fnd::shortest(double(v));
}

AUValue AUParameter::valueFromString(const std::string& text) const {
    if (tree() != nullptr) {
        if (auto callback = AUParameterNode::valueFromString()) return callback(const_cast<AUParameter&>(*this), text);
    }
    if (info_.valueStrings) {
        for (std::size_t i = 0; i < info_.valueStrings->size(); ++i) {
            // The inverse mapping: with min 1, the second string gives 2. If a string occurs
            // twice, the first match wins.
            if ((*info_.valueStrings)[i] == text) return info_.min + AUValue(i);
        }
    }
    // Reads a leading number and ignores what follows, so "12 dB" gives 12; text with no number
    // gives 0.
    return std::strtof(text.c_str(), nullptr);
}

// ---- AUParameterGroup

AUParameterGroup::AUParameterGroup(std::string identifier, std::string name,
                                   std::vector<std::shared_ptr<AUParameterNode>> children)
    : AUParameterNode(std::move(identifier), std::move(name)) {
    children_.reserve(children.size());
    for (auto& child : children) {
        if (!child) continue;
        // A node has one parent: placing it in another group redirects this pointer to the later
        // one.
        child->parent_ = this;
        children_.push_back(std::move(child));
    }
}

AUParameterGroup::~AUParameterGroup() {
    for (auto& child : children_) {
        // Children may outlive the group through other shared pointers, so their back pointer is
        // cleared. The comparison spares a child that has since been given to another group.
        if (child->parent_ == this) child->parent_ = nullptr;
    }
}

void AUParameterGroup::collect(std::vector<std::shared_ptr<AUParameter>>& out) const {
    for (const auto& child : children_) {
        // Depth first, in child order. The unchecked casts rely on isGroup() telling groups from
        // parameters correctly.
        if (child->isGroup()) {
            static_cast<const AUParameterGroup&>(*child).collect(out);
        } else {
            out.push_back(std::static_pointer_cast<AUParameter>(child));
        }
    }
}

std::vector<std::shared_ptr<AUParameter>> AUParameterGroup::allParameters() const {
    std::vector<std::shared_ptr<AUParameter>> out;
    collect(out);
    return out;
}

// ---- AUParameterTree

AUParameterTree::AUParameterTree(std::vector<std::shared_ptr<AUParameterNode>> children)
    : AUParameterGroup("", "", std::move(children)) {
    // The base constructor has already linked the children, so the walk reaches nested groups too.
    // For a repeated address, "first" means first in depth-first order.
    for (auto& p : allParameters()) byAddress_.emplace(p->address(), p);  // first one kept
}

std::shared_ptr<AUParameter> AUParameterTree::parameterWithAddress(AUParameterAddress address) const {
    auto it = byAddress_.find(address);
    return it == byAddress_.end() ? nullptr : it->second;
}

std::shared_ptr<AUParameter> AUParameterTree::createParameter(
    const std::string& identifier, const std::string& name, AUParameterAddress address, AUValue min, AUValue max,
    AudioUnitParameterUnit unit, std::optional<std::string> unitName, AudioUnitParameterOptions flags,
    std::optional<std::vector<std::string>> valueStrings, std::vector<AUParameterAddress> dependentParameters) {
    // The new parameter has no parent; until it is passed to a group within a tree, or to the tree
    // itself, setValue() only stores.
    AUParameter::Info info;
    info.identifier = identifier;
    info.name = name;
    info.address = address;
    info.min = min;
    info.max = max;
    info.unit = unit;
    info.unitName = std::move(unitName);
    info.flags = flags;
    info.valueStrings = std::move(valueStrings);
    info.dependentParameters = std::move(dependentParameters);
    return std::make_shared<AUParameter>(std::move(info));
}

std::shared_ptr<AUParameterGroup> AUParameterTree::createGroup(const std::string& identifier, const std::string& name,
                                                              std::vector<std::shared_ptr<AUParameterNode>> children) {
    // Children are taken at construction, so a tree is built from the leaves up.
    return std::make_shared<AUParameterGroup>(identifier, name, std::move(children));
}

std::shared_ptr<AUParameterTree> AUParameterTree::createTree(std::vector<std::shared_ptr<AUParameterNode>> children) {
    return std::make_shared<AUParameterTree>(std::move(children));
}

}  // namespace au
