// Drives the service-information image over a real product database for the Python checker.
// Usage: brenmoor_sig_driver <database file>; commands on standard input, one a line:
//   SQL <statement>                      run a procedure statement; prints "OK <answer>" or "FAIL"
//   BUILD [service id]                   full build (or of one service); prints "IMAGE <hex>"
//   KEYS <id> <level> <start> <ecm> [<start> <ecm>]   a CAKeyInfo of one or two keys
//   CALEVEL <id> <level>                 a CALevel message
#include "DbConnection.h"
#include "ProductDatabase.h"
#include "SigDbSource.h"
#include "SigImage.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace
{
void PrintImage(const CSigImage& img)
{
    std::string hex;
    char two[3];
    for (size_t i = 0; i < img.ImageLength(); ++i)
    {
        std::snprintf(two, sizeof two, "%02x", img.Image()[i]);
        hex += two;
    }
    std::cout << "IMAGE " << hex << std::endl;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: brenmoor_sig_driver <database file>\n";
        return 2;
    }
    CDbOpenOptions options;
    options.initialAdminPassword = "admin-secret";
    options.initialEcmgPassword = "ecmg-secret";
    options.hashIterations = 1000;
    CDbConnection connection;
    if (connection.Open(argv[1], "", options) < 0)
    {
        std::cerr << "cannot open " << argv[1] << ": " << connection.LastError() << "\n";
        return 1;
    }
    CProductDatabase db(connection);
    CSigDbSource source(&db);
    CSigImage image(source);

    std::string line;
    while (std::getline(std::cin, line))
    {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "SQL")
        {
            CProcAnswer a = db.RunStatement(line.substr(4));
            if (a.status < 0)
                std::cout << "FAIL" << std::endl;
            else
                std::cout << "OK " << a.xml << std::endl;
        }
        else if (cmd == "BUILD")
        {
            int32_t id = 0;
            in >> id;
            if (id == 0)
                image.FullBuildAtStart();
            else
                image.BuildSig(id);
            PrintImage(image);
        }
        else if (cmd == "KEYS")
        {
            CAKeyInfoPayload info;
            std::memset(&info, 0, sizeof info);
            int32_t id = 0, level = 0, start = 0;
            std::string ecm;
            in >> id >> level;
            while (info.count < 2 && in >> start >> ecm)
            {
                CaKeyRecord& k = info.records[info.count];
                k.serviceId = id;
                k.caLevel = level;
                k.startAlfn = start;
                k.stopAlfn = start + 59;
                k.seqNum = info.count;
                CopyField(k.ecm, ecm);
                ++info.count;
            }
            image.ApplyKeyInfo(info);
            PrintImage(image);
        }
        else if (cmd == "CALEVEL")
        {
            CALevelPayload p{0, 0};
            in >> p.serviceId >> p.caLevel;
            image.ApplyCaLevel(p);
            PrintImage(image);
        }
        else if (!cmd.empty())
            std::cout << "UNKNOWN " << cmd << std::endl;
    }
    return 0;
}
