/*
 * Turns a preset record into a property-list dictionary and back, and moves that dictionary to and
 * from an XML file. Saving builds the dictionary, serialises it and writes it atomically; loading
 * reads, parses and checks the top level before fromDictionary touches a field. The file methods
 * return nothing and report a failure as a log line, so a caller cannot tell from the call whether
 * it worked.
 */
#include "shared/sampler/PresetHeader.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"

namespace zq {

fnd::PlistDictionary PresetHeader::toDictionary() const {
    fnd::PlistDictionary d;
    d["data"] = data;
    d["manufacturer"] = manufacturer;
    d["type"] = type;
    d["subtype"] = subtype;
    d["version"] = version;
    return d;
}

void PresetHeader::fromDictionary(const fnd::PlistDictionary& dict) {
    // Walks the incoming entries, not the known keys: a key missing from the dictionary leaves its
    // field as it was, and an unknown key is passed over without a line.
    for (const auto& [key, value] : dict) {
        // Null for all but the three code keys, which lets those share one branch below.
        std::int64_t* code = key == "manufacturer" ? &manufacturer
                             : key == "type"       ? &type
                             : key == "subtype"    ? &subtype
                                                   : nullptr;
        if (key == "data") {
            if (const auto* bytes = value.data()) data = *bytes;
            else fnd::Log::writeLine("Preset::fromDictionary(): WARNING: 'data' holds no bytes.");
        } else if (code) {
            if (const auto* i = value.integer()) {
                *code = *i;
                // The field keeps the full 64-bit value; just the logged word is cut to 32 bits.
                fnd::Log::writeLine(stringValue(std::uint32_t(*code)));
            } else {
                fnd::Log::writeLine("Preset::fromDictionary(): WARNING: '" + key + "' holds no integer.");
            }
        } else if (key == "version") {
            if (auto v = value.isNumber() ? value.asDouble() : std::nullopt) version = float(*v);
            else fnd::Log::writeLine("Preset::fromDictionary(): WARNING: 'version' holds no number.");
        }
    }
}

void PresetHeader::saveToFile(const fnd::URL& url) const {
    const auto bytes = fnd::PropertyList::writeXML(toDictionary());
    if (!bytes) {
        fnd::Log::writeLine("Preset::FEHLER: Die Daten konnten nicht serialisiert werden.");
        return;
    }
    auto written = fnd::writeFileAtomically(*bytes, url.path());
    if (!written)
        fnd::Log::writeLine("Preset::FEHLER: Die Daten konnten nicht gespeichert werden. (" +
                            written.error().description + ")");
}

void PresetHeader::loadFromFile(const fnd::URL& url) {
    auto bytes = fnd::FileManager::defaultManager().contents(url);
    if (!bytes) {
        fnd::Log::writeLine("Preset::loadFromFile(): ERROR: The file is not readable.");
        return;
    }
    auto plist = fnd::PropertyList::read(*bytes);
    std::string problem;
    if (!plist) problem = plist.error().description;
    else if (!plist->isDictionary()) problem = "The top level is not a dictionary.";
    if (!problem.empty()) {
        fnd::Log::writeLine("Preset::FEHLER: Die Datei konnte nicht eingelesen werden: " + problem + ", Format: xml");
        return;
    }
    // Fields that the file does not mention keep the values they had before loading.
    fromDictionary(*plist->dictionary());
}

}  // namespace zq
