// The reference-clock types: their descriptions and short names.
#include "ntp_stdlib.h"

// Row n is type n; the types without a clock keep their places with
// code 0 so that no search by number finds them.
const struct clktype clktypes[] = {
    {0, "unspecified type (0)", "UNKNOWN"},
    {1, "Undisciplined local clock (1)", "LOCAL"},
    {2, "TRAK 8810 GPS Receiver (2)", "GPS_TRAK"},
    {3, "PSTI/Traconex WWV/WWVH Receiver (3)", "WWV_PST"},
    {4, "Spectracom (generic) Receivers (4)", "SPECTRACOM"},
    {5, "TrueTime (generic) Receivers (5)", "TRUETIME"},
    {6, "IRIG Audio Decoder (6)", "IRIG_AUDIO"},
    {7, "CHU Audio Demodulator/Decoder (7)", "CHU_AUDIO"},
    {8, "Generic reference clock driver (8)", "GENERIC"},
    {9, "Magnavox MX4200 GPS Receiver (9)", "GPS_MX4200"},
    {10, "Austron 2201A GPS Receiver (10)", "GPS_AS2201"},
    {11, "Arbiter 1088A/B GPS Receiver (11)", "GPS_ARBITER"},
    {12, "KSI/Odetics TPRO/S IRIG Interface (12)", "IRIG_TPRO"},
    {13, "Leitch CSD 5300 Master Clock Controller (13)", "ATOM_LEITCH"},
    {14, "EES M201 MSF Receiver (14)", "MSF_EES"},
    {0, "not used (15)", "NOT_USED"},
    {16, "Bancomm GPS/IRIG Receiver (16)", "GPS_BANC"},
    {17, "Datum Precision Time System (17)", "GPS_DATUM"},
    {18, "Automated Computer Time Service (18)", "ACTS_MODEM"},
    {19, "Heath WWV/WWVH Receiver (19)", "WWV_HEATH"},
    {20, "Generic NMEA GPS Receiver (20)", "GPS_NMEA"},
    {21, "TrueTime GPS-VME Interface (21)", "GPS_VME"},
    {22, "PPS Clock Discipline (22)", "PPS"},
    {0, "not used (23)", "NOT_USED"},
    {0, "not used (24)", "NOT_USED"},
    {0, "not used (25)", "NOT_USED"},
    {26, "HP 58503A GPS Time & Frequency Receiver (26)", "GPS_HP"},
    {27, "ARCRON MSF (and DCF77) Receiver (27)", "MSF_ARCRON"},
    {28, "Clock attached thru shared Memory (28)", "SHM"},
    {29, "Trimble Navigation Palisade GPS (29)", "GPS_PALISADE"},
    {30, "Motorola UT Oncore GPS (30)", "GPS_ONCORE"},
    {31, "Rockwell Jupiter GPS (31)", "GPS_JUPITER"},
    {32, "Chrono-log K (32)", "CHRONOLOG"},
    {33, "Dumb generic hh:mm:ss local clock (33)", "DUMBCLOCK"},
    {34, "Ultralink M320 WWVB receiver (34)", "ULINK_M320"},
    {35, "Conrad parallel port radio clock (35)", "PCF"},
    {36, "WWV/H Audio Demodulator/Decoder (36)", "WWV_AUDIO"},
    {37, "Forum Graphic GPS Dating Station (37)", "GPS_FG"},
    {38, "hopf Elektronic serial line receiver (38)", "HOPF_S"},
    {39, "hopf Elektronic PCI receiver (39)", "HOPF_P"},
    {40, "JJY receiver (40)", "JJY"},
    {41, "TrueTime 560 IRIG-B decoder (41)", "TT_IRIG"},
    {42, "Zyfer GPStarplus receiver (42)", "GPS_ZYFER"},
    {43, "RIPE NCC Trimble driver (43)", "GPS_RIPENCC"},
    {44, "NeoClock4X DCF77 / TDF receiver (44)", "NEOCLK4X"},
    {45, "Spectracom TSYNC PCI timing board (45)", "PCI_TSYNC"},
    {-1, nullptr, nullptr},
};

// Finds the short name by comparing the code stored in each row, not by using num as an index, so
// a number outside the table is harmless. The text belongs to the table and must not be freed. For
// example, 20 gives "GPS_NMEA", while 15 gives nullptr because the row in that place holds code 0.
// Asking for 0 gives "UNKNOWN": several rows carry that code, and the first one wins, so row 0 has
// to stay ahead of the unused ones.
const char *clockname(int num)
{
    // The row with code -1 ends the walk and is tested before its code is compared, so its null
    // name is not returned as a match, even for num -1. New rows must go before it, and no real
    // type may use -1, or every row after that one would be out of reach.
    for (const clktype *clk = clktypes; clk->code != -1; ++clk) {
        if (clk->code == num)
            return clk->abbrev;
    }
    // Reached for 46 or a negative number, for instance; callers must check for null before
    // printing the name.
    return nullptr;
}
