// The channel records of a configuration and of the Tarvex's layout, and the Configuration
// document that Corvane receives.
#include "AdminCore.h"

#include "AdminLog.h"
#include "MarkupSTL.h"
#include "PlainText.h"
#include "XmlDocument.h"

#include <cstdlib>
#include <map>
#include <vector>

namespace
{

std::string ModeName(int mode)
{
    return "MP" + std::to_string(mode);
}

void AddValue(CXmlDocument& doc, const char* name, int value)
{
    doc.AddChildElem(name, std::to_string(value).c_str());
}

// base is the first of six consecutive values of one group: this writes offsets 0 to 3, and
// AddExistingService offsets 4 and 5. For CB_AVAILABLE_STREAM (17) that means values 17 to 20 here
// and 21 and 22 there.
void AddNewService(CXmlDocument& doc, const char* name, const ChannelBandwidth& r, int base)
{
    doc.AddChildElem(name);
    doc.AddChildAttrib("bitrate", r[base]);
    doc.AddChildAttrib("size", r[base + 1]);
    doc.AddChildAttrib("caBitrate", r[base + 2]);
    doc.AddChildAttrib("caSize", r[base + 3]);
}

void AddExistingService(CXmlDocument& doc, const char* name, const ChannelBandwidth& r, int base)
{
    doc.AddChildElem(name);
    doc.AddChildAttrib("bitrate", r[base + 4]);
    doc.AddChildAttrib("size", r[base + 5]);
}
} // namespace

// Fills the map with one record per channel row of the configuration. configId goes both ways: it
// selects the rows and comes back as the id found in the first one. On failure the map is empty,
// while mode, dynamic and configId keep what the caller put in.
bool CAdminCore::GetDBChannelConfig(CChannelMap& map, int& mode, bool& dynamic, int& configId)
{
    CDbAccessGuard guard(m_dbMutex);
    // Cleared before the guard is checked, so a caller that gets false does not go on with old
    // channels.
    map.RemoveAll();
    if (!guard.IsHeld())
        return false;
    KLOG(LOGX_LEVEL_DEBUG2, "ENTRY GetDBChannelConfig %d", configId);
    std::vector<CChannelInfoRow> rows;
    int returnValue = 0;
    int id = configId;
    // An answer without rows counts as a failure, which also makes the rows.front() calls below
    // valid.
    const bool ok = m_db && m_db->GetChannelInfo(id, rows, returnValue) >= 0 && !rows.empty();
    if (ok)
    {
        // The version can overrule the database: with dynamicCode 2, version 2.2 still gives
        // false, while 2.3 gives true.
        const CTarvexVersion version = GetTarvexVersionNumbers();
        mode = rows.front().mode;
        configId = rows.front().configId;
        // Units before 2.3 cannot resize channels while running.
        dynamic = rows.front().dynamicCode == 2 && !(version.major == 2 && version.minor < 3);
        for (const auto& row : rows)
        {
            // A new record starts at zero, so CB_OPP_SIZE and CB_FLAGS, which the rows do not
            // fill, stay 0.
            ChannelBandwidth r;
            r[CB_CHANNEL] = row.channel;
            r[CB_TOTAL_SIZE] = row.totalSize;
            r[CB_MPA_SIZE] = row.mpaSize;
            r[CB_SPS_SIZE] = row.spsSize;
            r[CB_DATA_SIZE] = row.dataSize;
            r[CB_STREAM_DATA_SIZE] = row.streamDataSize;
            r[CB_PACKET_DATA_SIZE] = row.packetDataSize;
            r[CB_FIXED_SIZE] = row.fixedSize;
            // Three groups of six values, copied in order into indexes 11 to 28, the last of the
            // record.
            for (int i = 0; i < 18; ++i)
                r[CB_AVAILABLE_AUDIO + i] = row.available[i];
            map.SetAt(row.channel, r);
            KLOG(LOGX_LEVEL_DEBUG2, "%s", FormatChannelBandwidth(r).c_str());
        }
    }
    KLOG(LOGX_LEVEL_DEBUG2, "EXIT GetDBChannelConfig %s", ok ? "OK" : "FAIL");
    return ok;
}

// Builds the same kind of map from the bandwidth status XML. It returns false, with mode and
// dynamic untouched, when the text does not parse or has no Channels element. Unlike
// GetDBChannelConfig, it returns true for a layout without channels.
bool CAdminCore::GetTarvexLayout(CChannelMap& map, int& mode, bool& dynamic)
{
    map.RemoveAll();
    std::string status;
    ReadBandwidthStatus(status);
    CMarkupSTL doc;
    if (!doc.SetDoc(status) || !doc.FindElem("Channels"))
        return false;
    mode = DecimalOf(doc.GetAttrib("current_mode"));
    dynamic = doc.GetAttrib("dynamic") == "1";
    while (doc.FindChildElem("Channel"))
    {
        // Channels whose sis_flag is anything but "0" are left out of the layout.
        if (doc.GetChildAttrib("sis_flag") != "0")
            continue;
        // The SPS, data and available bandwidth values are not set from the layout and stay 0,
        // which is why GetTarvexConfig renders the short form.
        ChannelBandwidth r;
        r[CB_CHANNEL] = DecimalOf(doc.GetChildAttrib("channel_no"));
        r[CB_MPA_SIZE] = DecimalOf(doc.GetChildAttrib("mpa_size"));
        r[CB_TOTAL_SIZE] = DecimalOf(doc.GetChildAttrib("total_size"));
        r[CB_FIXED_SIZE] = DecimalOf(doc.GetChildAttrib("fixed_size"));
        r[CB_FLAGS] = doc.GetChildAttrib("opp_config_active") == "1" ? 1 : 0;
        r[CB_OPP_SIZE] = DecimalOf(doc.GetChildAttrib("opp_size"));
        map.SetAt(r[CB_CHANNEL], r);
    }
    return true;
}

// Writes the map as a Channels element; the short form stops after the three sizes at channel
// level. IntoElem and OutOfElem must stay paired, or the next Channel would end up nested in the
// wrong element.
std::string CAdminCore::RenderChannels(const CChannelMap& map, bool shortForm)
{
    CXmlDocument doc;
    doc.AddElem("Channels");
    // The order is that of the map, not of the channel numbers: channels 1, 2 and 3 stored in that
    // order are written 3, 2, 1.
    for (const auto& [channel, r] : map.Entries())
    {
        doc.AddChildElem("Channel");
        doc.AddChildAttrib("id", channel);
        std::string name = "P";  // appended: GCC 12 warns falsely on a literal + string
        name += std::to_string(channel);
        doc.AddChildAttrib("name", name.c_str());
        doc.IntoElem();
        AddValue(doc, "TotalSize", r[CB_TOTAL_SIZE]);
        AddValue(doc, "FixedSize", r[CB_FIXED_SIZE]);
        AddValue(doc, "MPASize", r[CB_MPA_SIZE]);
        if (!shortForm)
        {
            AddValue(doc, "SPSSize", r[CB_SPS_SIZE]);
            doc.AddChildElem("DataSize");
            doc.IntoElem();
            // Same name as the channel's TotalSize, but inside DataSize it is the data total.
            AddValue(doc, "TotalSize", r[CB_DATA_SIZE]);
            AddValue(doc, "StreamSize", r[CB_STREAM_DATA_SIZE]);
            AddValue(doc, "PacketSize", r[CB_PACKET_DATA_SIZE]);
            doc.OutOfElem();
            doc.AddChildElem("AvailableBandwidth");
            doc.IntoElem();
            doc.AddChildElem("Audio");
            doc.IntoElem();
            // For audio the values sit directly on NewService and ExistingService; for data those
            // two are containers with a Stream and a Packet element in them.
            AddNewService(doc, "NewService", r, CB_AVAILABLE_AUDIO);
            AddExistingService(doc, "ExistingService", r, CB_AVAILABLE_AUDIO);
            doc.OutOfElem();
            doc.AddChildElem("Data");
            doc.IntoElem();
            doc.AddChildElem("NewService");
            doc.IntoElem();
            AddNewService(doc, "Stream", r, CB_AVAILABLE_STREAM);
            AddNewService(doc, "Packet", r, CB_AVAILABLE_PACKET);
            doc.OutOfElem();
            doc.AddChildElem("ExistingService");
            doc.IntoElem();
            AddExistingService(doc, "Stream", r, CB_AVAILABLE_STREAM);
            AddExistingService(doc, "Packet", r, CB_AVAILABLE_PACKET);
            // The three calls leave ExistingService, Data and AvailableBandwidth in turn; the one
            // after the block leaves Channel.
            doc.OutOfElem();
            doc.OutOfElem();
            doc.OutOfElem();
        }
        doc.OutOfElem();
    }
    return doc.GetDoc();
}

// Turns flat rows, one per stream, into services with their streams nested, in the order the
// services first appear. It takes no database guard itself, so the caller must hold one, as
// GetConfiguration does.
std::string CAdminCore::RenderServices(int configId)
{
    struct Stream
    {
        int id, size, channel;
        bool data;
        std::string qosName;
    };
    struct Service
    {
        int id, spId;
        std::string name;
        bool data;
        int progIdOrRlsPort;
        std::vector<Stream> streams;
    };
    std::vector<CConfigurationStreamRow> rows;
    int returnValue = 0;
    // The result is ignored and whatever rows came back are rendered; without a database the
    // Services element is empty.
    if (m_db)
        (void)m_db->GetConfigurations(configId, rows, returnValue);

    std::vector<Service> services;
    // Maps a service id to its index in services. An index stays valid when push_back moves the
    // vector's elements, where a pointer would not.
    std::map<int, size_t> byId;
    for (const auto& row : rows)
    {
        // A configId of 0 lets the rows of any configuration through. Rows with service id 0 are
        // dropped in either case.
        if ((configId != 0 && row.configId != configId) || row.serviceId == 0)
            continue;
        auto found = byId.find(row.serviceId);
        if (found == byId.end())
        {
            // The size is read before the push_back below, so it is the index the new service is
            // about to get.
            found = byId.emplace(row.serviceId, services.size()).first;
            services.push_back(Service{row.serviceId,
                                       row.serviceProviderId,
                                       row.serviceName,
                                       row.isData != 0,
                                       row.progIdOrRlsPort,
                                       {}});
        }
        Service& s = services[found->second];
        // The data flag comes from the service, hence from its first row; later rows of the same
        // service add a stream but do not change the service's own fields.
        s.streams.push_back(Stream{row.streamId, row.streamSize, row.channel, s.data, row.qosName});
    }

    CXmlDocument doc;
    doc.AddElem("Services");
    for (const auto& s : services)
    {
        doc.AddChildElem("Service");
        doc.AddChildAttrib("id", s.id);
        doc.AddChildAttrib("spID", s.spId);
        doc.AddChildAttrib("name", s.name.c_str());
        doc.AddChildAttrib("type", s.data ? "data" : "audio");
        // One stored number under two names: rlsPort for a data service, progID for an audio one.
        doc.AddChildAttrib(s.data ? "rlsPort" : "progID", s.progIdOrRlsPort);
        doc.IntoElem();
        for (const auto& st : s.streams)
        {
            doc.AddChildElem("Stream");
            doc.AddChildAttrib("id", st.id);
            doc.AddChildAttrib("size", st.size);
            doc.AddChildAttrib("channel", st.channel);
            if (st.data)
                doc.AddChildAttrib("qosName", st.qosName.c_str());
        }
        doc.OutOfElem();
    }
    return doc.GetDoc();
}

std::string CAdminCore::GetConfiguration(int configId)
{
    CChannelMap map;
    int mode = 0;
    bool dynamic = false;
    // configId is passed by reference, so the id written below is the one the database returned.
    // When the call fails, the document still comes out, with the requested id, mode 0, modeName
    // MP0 and an empty Channels element.
    GetDBChannelConfig(map, mode, dynamic, configId);

    // Taken after GetDBChannelConfig has released its own guard, and held for the query in
    // RenderServices. Channels and services are thus read under two separate holds.
    CDbAccessGuard guard(m_dbMutex);
    CXmlDocument doc;
    doc.AddElem("Configuration");
    doc.AddAttrib("id", configId);
    doc.AddAttrib("mode", mode);
    doc.AddAttrib("modeName", ModeName(mode).c_str());
    doc.AddChildSubDoc(RenderChannels(map, false).c_str());
    doc.AddChildSubDoc(RenderServices(configId).c_str());
    return doc.GetDoc();
}

std::string CAdminCore::GetTarvexConfig()
{
    CChannelMap map;
    int mode = 0;
    bool dynamic = false;
    // Without a readable layout the defaults stand: dynamic "no", mode 0, modeName MP0 and no
    // channels.
    GetTarvexLayout(map, mode, dynamic);
    CXmlDocument doc;
    doc.AddElem("TarvexConfig");
    doc.AddAttrib("dynamic", dynamic ? "yes" : "no");
    doc.AddAttrib("mode", mode);
    doc.AddAttrib("modeName", ModeName(mode).c_str());
    doc.AddChildSubDoc(RenderChannels(map, true).c_str());
    return doc.GetDoc();
}
