/*
 * Holds small helpers for the rest of the program: queued log lines, four-character codes as text,
 * folder creation, remembered folder locations and a fixed table of countries with their capitals.
 * The folder helpers report through the logging helpers, which hand the text to the main queue
 * without waiting. The locations live in function-local statics returned by mutable reference, so
 * whatever getPaths() stores is seen by later callers. The list of capitals is derived once from
 * the country table, which is the place to edit.
 */
#include "shared/midi/Globals.h"

#include <filesystem>
#include <system_error>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

namespace zq {

// The string is moved into the closure, which owns it until the main queue runs the job, so the
// caller's text may be gone by then. A line can therefore appear after the function that logged it
// has returned.
void safeprint(std::string text) {
    fnd::MainQueue::async([text = std::move(text)] { fnd::Log::writeLine(text); });
}

void debugprint(std::string text) { safeprint(std::move(text)); }

namespace {

// Mac OS Roman bytes 0x80-0xFF as UTF-8 (0xDB is the euro sign, 0xF0 the Apple logo at U+F8FF).
const char* const kMacRomanHigh[128] = {
    "\xc3\x84", "\xc3\x85", "\xc3\x87", "\xc3\x89", "\xc3\x91", "\xc3\x96", "\xc3\x9c", "\xc3\xa1",
    "\xc3\xa0", "\xc3\xa2", "\xc3\xa4", "\xc3\xa3", "\xc3\xa5", "\xc3\xa7", "\xc3\xa9", "\xc3\xa8",
    "\xc3\xaa", "\xc3\xab", "\xc3\xad", "\xc3\xac", "\xc3\xae", "\xc3\xaf", "\xc3\xb1", "\xc3\xb3",
    "\xc3\xb2", "\xc3\xb4", "\xc3\xb6", "\xc3\xb5", "\xc3\xba", "\xc3\xb9", "\xc3\xbb", "\xc3\xbc",
    "\xe2\x80\xa0", "\xc2\xb0", "\xc2\xa2", "\xc2\xa3", "\xc2\xa7", "\xe2\x80\xa2", "\xc2\xb6", "\xc3\x9f",
    "\xc2\xae", "\xc2\xa9", "\xe2\x84\xa2", "\xc2\xb4", "\xc2\xa8", "\xe2\x89\xa0", "\xc3\x86", "\xc3\x98",
    "\xe2\x88\x9e", "\xc2\xb1", "\xe2\x89\xa4", "\xe2\x89\xa5", "\xc2\xa5", "\xc2\xb5", "\xe2\x88\x82", "\xe2\x88\x91",
    "\xe2\x88\x8f", "\xcf\x80", "\xe2\x88\xab", "\xc2\xaa", "\xc2\xba", "\xce\xa9", "\xc3\xa6", "\xc3\xb8",
    "\xc2\xbf", "\xc2\xa1", "\xc2\xac", "\xe2\x88\x9a", "\xc6\x92", "\xe2\x89\x88", "\xe2\x88\x86", "\xc2\xab",
    "\xc2\xbb", "\xe2\x80\xa6", "\xc2\xa0", "\xc3\x80", "\xc3\x83", "\xc3\x95", "\xc5\x92", "\xc5\x93",
    "\xe2\x80\x93", "\xe2\x80\x94", "\xe2\x80\x9c", "\xe2\x80\x9d", "\xe2\x80\x98", "\xe2\x80\x99", "\xc3\xb7", "\xe2\x97\x8a",
    "\xc3\xbf", "\xc5\xb8", "\xe2\x81\x84", "\xe2\x82\xac", "\xe2\x80\xb9", "\xe2\x80\xba", "\xef\xac\x81", "\xef\xac\x82",
    "\xe2\x80\xa1", "\xc2\xb7", "\xe2\x80\x9a", "\xe2\x80\x9e", "\xe2\x80\xb0", "\xc3\x82", "\xc3\x8a", "\xc3\x81",
    "\xc3\x8b", "\xc3\x88", "\xc3\x8d", "\xc3\x8e", "\xc3\x8f", "\xc3\x8c", "\xc3\x93", "\xc3\x94",
    "\xef\xa3\xbf", "\xc3\x92", "\xc3\x9a", "\xc3\x9b", "\xc3\x99", "\xc4\xb1", "\xcb\x86", "\xcb\x9c",
    "\xc2\xaf", "\xcb\x98", "\xcb\x99", "\xcb\x9a", "\xc2\xb8", "\xcb\x9d", "\xcb\x9b", "\xcb\x87",
};

}  // namespace

// Takes the bytes from the top down, so 0x4D546864 gives "MThd". Each byte yields one character,
// but one from the high half takes two or three bytes in UTF-8, so the result can be up to twelve
// bytes long. Zero bytes are kept: 0x00000041 gives three NULs and then "A", which a reader of
// c_str() would see as empty.
std::string stringValue(std::uint32_t value) {
    std::string out;
    // The counter has to be signed: after the last byte it becomes -8, which ends the loop.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(value >> shift);
        // Bytes below 0x80 are the same in UTF-8 and go out unchanged. The others index the table
        // from 0x80, so 0x80 picks entry 0 and 0xFF entry 127.
        if (byte < 0x80) out += static_cast<char>(byte);
        else out += kMacRomanHigh[byte - 0x80];
    }
    return out;
}

// Looks first, creates only when no folder is there, and looks again before reporting success.
// Both looks need the isDirectory flag, because a plain file at the path also exists. The caller
// gets only true or false; the reason goes to the log.
bool ensureDirectoryExists(const fnd::URL& url) {
    bool isDirectory = false;
    if (fnd::FileManager::defaultManager().fileExists(url.path(), &isDirectory) && isDirectory) return true;
    std::string reason;
    if (url.path().empty()) {
        reason = "The path is empty.";
    } else {
        // A file in the way is a failure too: no folder exists afterwards.
        std::error_code ec;
        // This overload reports a file-system error through ec instead of throwing. Its boolean
        // result is ignored because it is also false when the folder already exists, for instance
        // when something else created it after the first look.
        std::filesystem::create_directories(url.path(), ec);
        if (!ec && fnd::FileManager::defaultManager().fileExists(url.path(), &isDirectory) && isDirectory) return true;
        // With no error code but still no folder, the message for an existing file is used, so the
        // log line has a reason in either case.
        reason = ec ? ec.message() : std::make_error_code(std::errc::file_exists).message();
    }
    debugprint("ensureDirectoryExists() : ERROR: Creating required directory '" + url.path() + "' failed: " + reason);
    return false;
}

// The static is built on the first call, once even with several threads. Later assignments through
// the reference take no lock, so getPaths() belongs before the point where other threads start
// reading.
std::optional<fnd::URL>& documentsURL() {
    static std::optional<fnd::URL> url;
    return url;
}

std::optional<fnd::URL>& resourcesURL() {
    static std::optional<fnd::URL> url;
    return url;
}

// getPaths() leaves this one and sharedURLMIDI() alone; they stay empty until a caller assigns
// through the reference.
std::optional<fnd::URL>& sharedURLAudio() {
    static std::optional<fnd::URL> url;
    return url;
}

std::optional<fnd::URL>& sharedURLMIDI() {
    static std::optional<fnd::URL> url;
    return url;
}

// Each run overwrites both locations, also with no value when a lookup finds nothing, so an
// earlier result does not survive a failed second run. A missing folder is only logged, so callers
// have to test the optionals before using them.
void getPaths() {
    const fnd::Bundle& bundle = fnd::Bundle::main();
    const auto documents =
        fnd::FileManager::defaultManager().urls(fnd::SearchPathDirectory::documentDirectory, fnd::SearchPathDomainMask::userDomainMask);
    // Takes the first folder offered. The emptiness test guards front(), which is undefined on an
    // empty vector.
    documentsURL() = documents.empty() ? std::nullopt : std::optional<fnd::URL>(documents.front());
    if (!documentsURL()) {
        // A known cause is put after a colon; an empty one leaves just the full stop.
        const std::string why = fnd::Bundle::documentsProblem();
        safeprint("AudioUnitViewController::getPaths() : ERROR: Audio Unit's documents path is nil" +
                  (why.empty() ? std::string(".") : ": " + why + "."));
    } else {
        safeprint("AudioUnitViewController::getPaths() : Audio Unit's documents path is: " + documentsURL()->path());
    }
    const fnd::URL& resources = bundle.resourceURL();
    // An empty URL becomes no value, so callers test both locations in the same way.
    resourcesURL() = resources.isEmpty() ? std::nullopt : std::optional<fnd::URL>(resources);
    if (!resourcesURL()) {
        safeprint("AudioUnitViewController::getPaths() : ERROR: Audio Unit's resources path is nil.");
    } else {
        safeprint("AudioUnitViewController::getPaths() : Audio Unit's resources path is: " + resourcesURL()->path());
    }
}

// Built on the first call and returned by reference, so callers need not copy it. Row order
// matters because capitals() takes it over: entry 0 here, Afghanistan, goes with "Kabul" there,
// and a row added in the middle moves the later indexes of both lists by one. The entries hold
// bare pointers, which works because they point to string literals.
const std::vector<CountryCapital>& countryCapitals() {
    static const std::vector<CountryCapital> table = {
        {"Afghanistan", "Kabul"}, {"Albania", "Tirana"}, {"Algeria", "Algiers"}, {"Andorra", "Andorra la Vella"},
        {"Angola", "Luanda"}, {"Antigua and Barbuda", "Saint John's"}, {"Argentina", "Buenos Aires"},
        {"Armenia", "Yerevan"}, {"Australia", "Canberra"}, {"Austria", "Vienna"}, {"Azerbaijan", "Baku"},
        {"Bahamas", "Nassau"}, {"Bahrain", "Manama"}, {"Bangladesh", "Dhaka"}, {"Barbados", "Bridgetown"},
        {"Belarus", "Minsk"}, {"Belgium", "Brussels"}, {"Belize", "Belmopan"}, {"Benin", "Porto-Novo"},
        {"Bhutan", "Thimphu"}, {"Bolivia", "Sucre"}, {"Bosnia and Herzegovina", "Sarajevo"},
        {"Botswana", "Gaborone"}, {"Brazil", "Brasília"}, {"Brunei", "Bandar Seri Begawan"},
        {"Bulgaria", "Sofia"}, {"Burkina Faso", "Ouagadougou"}, {"Burundi", "Gitega"}, {"Cabo Verde", "Praia"},
        {"Cambodia", "Phnom Penh"}, {"Cameroon", "Yaoundé"}, {"Canada", "Ottawa"},
        {"Central African Republic", "Bangui"}, {"Chad", "N'Djamena"}, {"Chile", "Santiago"},
        {"China", "Beijing"}, {"Colombia", "Bogotá"}, {"Comoros", "Moroni"},
        {"Congo (Democratic Republic)", "Kinshasa"}, {"Congo (Republic)", "Brazzaville"},
        {"Costa Rica", "San José"}, {"Croatia", "Zagreb"}, {"Cuba", "Havana"}, {"Cyprus", "Nicosia"},
        {"Czechia", "Prague"}, {"Denmark", "Copenhagen"}, {"Djibouti", "Djibouti"}, {"Dominica", "Roseau"},
        {"Dominican Republic", "Santo Domingo"}, {"Ecuador", "Quito"}, {"Egypt", "Cairo"},
        {"El Salvador", "San Salvador"}, {"Equatorial Guinea", "Malabo"}, {"Eritrea", "Asmara"},
        {"Estonia", "Tallinn"}, {"Eswatini", "Mbabane"}, {"Ethiopia", "Addis Ababa"}, {"Fiji", "Suva"},
        {"Finland", "Helsinki"}, {"France", "Paris"}, {"Gabon", "Libreville"}, {"Gambia", "Banjul"},
        {"Georgia", "Tbilisi"}, {"Germany", "Berlin"}, {"Ghana", "Accra"}, {"Greece", "Athens"},
        {"Grenada", "Saint George's"}, {"Guatemala", "Guatemala City"}, {"Guinea", "Conakry"},
        {"Guinea-Bissau", "Bissau"}, {"Guyana", "Georgetown"}, {"Haiti", "Port-au-Prince"},
        {"Honduras", "Tegucigalpa"}, {"Hungary", "Budapest"}, {"Iceland", "Reykjavik"}, {"India", "New Delhi"},
        {"Indonesia", "Jakarta"}, {"Iran", "Tehran"}, {"Iraq", "Baghdad"}, {"Ireland", "Dublin"},
        {"Israel", "Jerusalem"}, {"Italy", "Rome"}, {"Ivory Coast", "Yamoussoukro"}, {"Jamaica", "Kingston"},
        {"Japan", "Tokyo"}, {"Jordan", "Amman"}, {"Kazakhstan", "Astana"}, {"Kenya", "Nairobi"},
        {"Kiribati", "Tarawa"}, {"Kosovo", "Pristina"}, {"Kuwait", "Kuwait City"}, {"Kyrgyzstan", "Bishkek"},
        {"Laos", "Vientiane"}, {"Latvia", "Riga"}, {"Lebanon", "Beirut"}, {"Lesotho", "Maseru"},
        {"Liberia", "Monrovia"}, {"Libya", "Tripoli"}, {"Liechtenstein", "Vaduz"}, {"Lithuania", "Vilnius"},
        {"Luxembourg", "Luxembourg"}, {"Madagascar", "Antananarivo"}, {"Malawi", "Lilongwe"},
        {"Malaysia", "Kuala Lumpur"}, {"Maldives", "Malé"}, {"Mali", "Bamako"}, {"Malta", "Valletta"},
        {"Marshall Islands", "Majuro"}, {"Mauritania", "Nouakchott"}, {"Mauritius", "Port Louis"},
        {"Mexico", "Mexico City"}, {"Micronesia", "Palikir"}, {"Moldova", "Chișinău"}, {"Monaco", "Monaco"},
        {"Mongolia", "Ulaanbaatar"}, {"Montenegro", "Podgorica"}, {"Morocco", "Rabat"},
        {"Mozambique", "Maputo"}, {"Myanmar", "Naypyidaw"}, {"Namibia", "Windhoek"}, {"Nauru", "Yaren"},
        {"Nepal", "Kathmandu"}, {"Netherlands", "Amsterdam"}, {"New Zealand", "Wellington"},
        {"Nicaragua", "Managua"}, {"Niger", "Niamey"}, {"Nigeria", "Abuja"}, {"North Korea", "Pyongyang"},
        {"North Macedonia", "Skopje"}, {"Norway", "Oslo"}, {"Oman", "Muscat"}, {"Pakistan", "Islamabad"},
        {"Palau", "Ngerulmud"}, {"Palestine", "East Jerusalem"}, {"Panama", "Panama City"},
        {"Papua New Guinea", "Port Moresby"}, {"Paraguay", "Asunción"}, {"Peru", "Lima"},
        {"Philippines", "Manila"}, {"Poland", "Warsaw"}, {"Portugal", "Lisbon"}, {"Qatar", "Doha"},
        {"Romania", "Bucharest"}, {"Russia", "Moscow"}, {"Rwanda", "Kigali"},
        {"Saint Kitts and Nevis", "Basseterre"}, {"Saint Lucia", "Castries"},
        {"Saint Vincent and the Grenadines", "Kingstown"}, {"Samoa", "Apia"}, {"San Marino", "San Marino"},
        {"Sao Tome and Principe", "São Tomé"}, {"Saudi Arabia", "Riyadh"}, {"Senegal", "Dakar"},
        {"Serbia", "Belgrade"}, {"Seychelles", "Victoria"}, {"Sierra Leone", "Freetown"},
        {"Singapore", "Singapore"}, {"Slovakia", "Bratislava"}, {"Slovenia", "Ljubljana"},
        {"Solomon Islands", "Honiara"}, {"Somalia", "Mogadishu"}, {"South Africa", "Pretoria"},
        {"South Korea", "Seoul"}, {"South Sudan", "Juba"}, {"Spain", "Madrid"},
        {"Sri Lanka", "Sri Jayawardenepura Kotte"}, {"Sudan", "Khartoum"}, {"Suriname", "Paramaribo"},
        {"Sweden", "Stockholm"}, {"Switzerland", "Bern"}, {"Syria", "Damascus"}, {"Taiwan", "Taipei"},
        {"Tajikistan", "Dushanbe"}, {"Tanzania", "Dodoma"}, {"Thailand", "Bangkok"}, {"Timor-Leste", "Dili"},
        {"Togo", "Lomé"}, {"Tonga", "Nuku'alofa"}, {"Trinidad and Tobago", "Port of Spain"},
        {"Tunisia", "Tunis"}, {"Turkey", "Ankara"}, {"Turkmenistan", "Ashgabat"}, {"Tuvalu", "Funafuti"},
        {"Uganda", "Kampala"}, {"Ukraine", "Kyiv"}, {"United Arab Emirates", "Abu Dhabi"},
        {"United Kingdom", "London"}, {"United States", "Washington, D.C."}, {"Uruguay", "Montevideo"},
        {"Uzbekistan", "Tashkent"}, {"Vanuatu", "Port Vila"}, {"Vatican City", "Vatican City"},
        {"Venezuela", "Caracas"}, {"Vietnam", "Hanoi"}, {"Yemen", "Sana'a"}, {"Zambia", "Lusaka"},
        {"Zimbabwe", "Harare"},
    };
    return table;
}

// Runs the lambda on the first call only and keeps its result. The list matches countryCapitals()
// entry for entry, so one index serves both; the first call here also builds the table if nothing
// has asked for it yet.
const std::vector<std::string>& capitals() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        for (const auto& entry : countryCapitals()) out.emplace_back(entry.capital);
        return out;
    }();
    return list;
}

}  // namespace zq
