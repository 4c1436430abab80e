// Merge step for configurations and the activation.
#include "MergeXml.h"
#include "UserConfiguration.h"

using namespace MergeXml;

namespace
{
// pugixml gives an empty string for a missing attribute or a null node, so callers cannot tell
// absent from empty and test both with empty().
std::string Attr(const pugi::xml_node& e, const char* name)
{
    return e.attribute(name).value();
}
} // namespace

// Translates the file's names into this database's ids: a configuration, its base and its services
// are looked up by name, the result is verified, then created or updated, and the active one is
// switched on last. A false return ends the step with errorText set; a problem confined to one
// configuration goes through Exception and the loop goes on. Services must be in the database
// beforehand, because an unknown service name ends the step.
bool CMergeCfg::MergeConfigurations(const std::string& text)
{
    pugi::xml_document file;
    file.load_string(text.c_str());
    pugi::xml_node configurations = file.document_element().child("Configurations");
    if (!configurations)
        return true;
    const std::string active = Attr(configurations, "active"), isDynamic = Attr(configurations, "isDynamic");
    // A database without an active configuration saves none: its file still merges, and only the
    // activation is left out (reported at the end).
    if (!configurations.child("Configuration") && active.empty())
        return true;
    // The activation at the end passes isDynamic on, so a named active configuration needs it.
    // Testing it here ends the step before anything is written.
    if (!active.empty() && isDynamic.empty())
    {
        errorText = "Active Configuration Not Specified In Configuration File";
        return false;
    }
    // "0" means that no active id has been found yet. It is replaced when a configuration in the
    // file carries the active name and has an id; the test after the loop catches what is left.
    std::string activeId = "0";
    for (pugi::xml_node configuration : configurations.children("Configuration"))
    {
        const std::string name = Attr(configuration, "name"), base = Attr(configuration, "base_config_name");
        if (name.empty())
        {
            Exception("Cannot Merge Configuaration with Unknown Name");
            continue;
        }
        // Fetched anew for each configuration, so that one created earlier in this loop can be
        // found as well: a name that occurs twice in the file is then updated the second time
        // instead of being created again.
        pugi::xml_document all;
        if (!Answer(m_db.GetAllConfigurations(), all))
        {
            return Failed("Cannot Access Existing Configuarations");
        }
        pugi::xml_node list = Find(all, "Configurations");
        if (!list)
        {
            errorText = "Could Not Access Existing Configurations";
            return false;
        }
        std::string existingId;
        for (pugi::xml_node c : list.children("Configuration"))
            if (Attr(c, "name") == name)
            {
                existingId = Attr(c, "id");
                // Taken before verification, so an active configuration that the database already
                // has is still activated when its new content is rejected further down.
                if (name == active)
                    activeId = existingId;
                break;
            }
        pugi::xml_document baseAnswer;
        if (!Answer(m_db.GetBaseConfigByName(base), baseAnswer))
        {
            return Failed(Format("Cannot Identify Base Configuaration %s", base));
        }
        pugi::xml_node baseNode = Find(baseAnswer, "BaseConfiguration");
        if (!baseNode)
        {
            errorText = Format("Could Not Get ID for Base Configuration %s", base);
            return false;
        }
        // The base's id in this database goes into the audio size calls and, for a new
        // configuration, into baseConfigID.
        const std::string baseId = Attr(baseNode, "id");

        pugi::xml_document verify;
        // This Config node is built once and used twice: it is verified, then copied under
        // UpdateConfiguration or CreateConfiguration. Whatever is added to it reaches both
        // requests alike.
        pugi::xml_node config = verify.append_child("VerifyConfiguration").append_child("Config");
        // An existing configuration is identified by its id alone, so the file's base then serves
        // the audio size calls only. A non-empty existingId also chooses update over create later.
        if (!existingId.empty())
            config.append_attribute("combinedID").set_value(existingId.c_str());
        else
        {
            config.append_attribute("name").set_value(name.c_str());
            config.append_attribute("baseConfigID").set_value(baseId.c_str());
        }
        // The main program's enhanced stream, which joins every program-0 service at the end.
        bool remembered = false;
        std::string rememberedId, rememberedSize, rememberedChannel;
        for (pugi::xml_node service : configuration.children("Service"))
        {
            const std::string sname = Attr(service, "name"), stype = Attr(service, "type");
            pugi::xml_document byName;
            if (!Answer(m_db.GetServiceByName(sname), byName))
            {
                return Failed(Format("Cannot Look Up Service ID for '%s' service", sname));
            }
            pugi::xml_node found = Find(byName, "Service");
            // The lookup was answered but found no such service. Skipping it would store a
            // configuration that differs from the file, so the step ends.
            if (!found)
            {
                errorText = Format("Could Not Access Service '%s' Info for Configuration '%s'", sname, name);
                return false;
            }
            const std::string serviceId = Attr(found, "id");
            if (stype == "audio")
            {
                const std::string program = Attr(service, "prog_id");
                pugi::xml_node stream = service.child("Stream");
                if (!stream)
                    continue;
                const std::string streamId = Attr(stream, "id"), channel = Attr(stream, "channel");
                std::string size = Attr(stream, "size");
                // Works on the captured size, so two calls chain: with exact adjustment on, a file
                // size of 100 answered by 90 makes the limits call start from 90, and that call's
                // answer is stored. The three texts are format strings whose placeholders must
                // match the arguments used here: the name for failed and missing; name, program
                // and stream id for changed.
                auto adjust =
                    [&](const char* mode, const char* failed, const char* missing, const char* changed)
                {
                    int base = 0, ch = 0, sid = 0, sz = 0, prog = 0;
                    pugi::xml_document answer;
                    // Values that are no numbers cannot make the call (the procedure takes
                    // numbers only): the stream is reported as failed instead.
                    bool numbers = ToInt(baseId, base) && ToInt(channel, ch) && ToInt(streamId, sid) &&
                                   ToInt(size, sz) && ToInt(program, prog);
                    if (!numbers)
                    {
                        errorText = Format(failed, name) + " (a stream value is not a number)";
                        return false;
                    }
                    if (!Answer(m_db.AdjustAudioBw(mode, base, ch, sid, sz, prog), answer))
                        return Failed(Format(failed, name));
                    pugi::xml_node bw = Find(answer, "AudioBw");
                    if (!bw)
                    {
                        errorText = Format(missing, name);
                        return false;
                    }
                    std::string adjusted = bw.text().get();
                    // An unchanged size leaves no message. A size of 90 on channel 1 answered by
                    // 80 in the limits call ends the report with "channel 1 adjusted bw limits
                    // from 90 to 80 bytes". The first letter of mode picks the wording, so a new
                    // mode starting with 'b' would read as exact.
                    if (adjusted != size)
                    {
                        // Reported, but no reason on its own to show the exceptions.
                        Exception(Format(changed, name, program, streamId) +
                                      Format(", channel %s adjusted %s from %s", channel,
                                             mode[0] == 'b' ? "exact bw" : "bw limits", size) +
                                      Format(" to %s bytes", adjusted),
                                  false);
                        size = adjusted;
                    }
                    return true;
                };
                // The exact step is optional and comes first, so the limits have the last word on
                // the size.
                if (adjustExactAudioBw &&
                    !adjust("blk-pr-audio-bytesperpdu", "Cannot adjust audio bw for configuration '%s'",
                            "Could not access adjusted exact audio bw for Configuration '%s'",
                            "Configuration '%s': audio prog %s, stream %s"))
                    return false;
                if (!adjust("audio-limits-bytesperpdu",
                            "Cannot adjust audio bw limits for configuration '%s'",
                            "Could not access adjusted audio bw limits for Configuration '%s'",
                            "Configuration '%s': audio prog %s, stream %s"))
                    return false;
                // This stream gets no Service node of its own. Its values, with the size already
                // adjusted, wait for the end of the loop because other program-0 services may
                // still follow in the file. A second such stream would replace the first.
                if (program == "0" && streamId == "1")
                {
                    remembered = true;
                    rememberedId = streamId;
                    rememberedSize = size;
                    rememberedChannel = channel;
                    continue;
                }
                pugi::xml_node e = config.append_child("Service");
                e.append_attribute("id").set_value(serviceId.c_str());
                e.append_attribute("type").set_value(stype.c_str());
                e.append_attribute("progID").set_value(program.c_str());
                pugi::xml_node s = e.append_child("Stream");
                s.append_attribute("id").set_value(streamId.c_str());
                s.append_attribute("size").set_value(size.c_str());
                s.append_attribute("channel").set_value(channel.c_str());
            }
            else if (stype == "data")
            {
                pugi::xml_node stream = service.child("Stream");
                if (!stream)
                    continue;
                // Data streams skip the size adjustment and keep the file's size. The file holds
                // the qos name and port on the service, while the request wants them on the
                // stream.
                pugi::xml_node e = config.append_child("Service");
                e.append_attribute("id").set_value(serviceId.c_str());
                e.append_attribute("type").set_value(stype.c_str());
                pugi::xml_node s = e.append_child("Stream");
                s.append_attribute("id").set_value(Attr(stream, "id").c_str());
                s.append_attribute("size").set_value(Attr(stream, "size").c_str());
                s.append_attribute("channel").set_value(Attr(stream, "channel").c_str());
                s.append_attribute("qosName").set_value(Attr(service, "qos_name").c_str());
                s.append_attribute("rlsPort").set_value(Attr(service, "port_id").c_str());
            }
            else
            {
                // Both type comparisons are exact, so "Audio" or a missing type ends the step here
                // too.
                errorText = Format("Invalid/Unknown Service Type '%s', expected audio/data", stype);
                return false;
            }
        }
        // Data services were given no progID, read as an empty string, and are passed over. A
        // program-0 service with stream 0 ends up with two Stream children, 0 and 1.
        if (remembered)
            for (pugi::xml_node e : config.children("Service"))
                if (Attr(e, "progID") == "0")
                {
                    pugi::xml_node s = e.append_child("Stream");
                    s.append_attribute("id").set_value(rememberedId.c_str());
                    s.append_attribute("size").set_value(rememberedSize.c_str());
                    s.append_attribute("channel").set_value(rememberedChannel.c_str());
                }
        pugi::xml_document verified;
        if (!Answer(m_db.VerifyConfiguration(Text(verify.document_element())), verified))
        {
            return Failed(Format("Cannot Verify Configuration '%s'", name));
        }
        // A Channels element marks a valid configuration. Without it this one is reported and not
        // stored, while the remaining ones still merge.
        if (!Find(verified, "Channels"))
        {
            Exception(HasFaultString(verified) ? Format("Configuration %s: %s", name, FaultString(verified))
                                               : Format("Configuration '%s' is Not Valid", name));
            continue;
        }
        pugi::xml_document store;
        pugi::xml_document answer;
        if (!existingId.empty())
        {
            store.append_child("UpdateConfiguration").append_copy(config);
            if (!Answer(m_db.UpdateConfiguration(Text(store.document_element())), answer))
            {
                return Failed(Format("Error: Failed Updating Configuration '%s'", name));
            }
            if (!Find(answer, "Update"))
                Exception(HasFaultString(answer)
                              ? Format("Update Configuration %s: %s", name, FaultString(answer))
                              : Format("Could Not Update Configuration '%s'", name));
        }
        else
        {
            store.append_child("CreateConfiguration").append_copy(config);
            if (!Answer(m_db.CreateConfiguration(Text(store.document_element())), answer))
            {
                return Failed(Format("Error: Failed Creating Configuration '%s'", name));
            }
            // A new configuration has no id until the database answers, so the active id is picked
            // up here. A refused creation leaves activeId as it was.
            if (pugi::xml_node created = Find(answer, "Configuration"))
            {
                if (name == active)
                    activeId = Attr(created, "id");
            }
            else
                Exception(HasFaultString(answer)
                              ? Format("Create Configuration %s: %s", name, FaultString(answer))
                              : Format("Could Not Create Configuration '%s'", name));
        }
    }
    int id = 0;
    // Ends here when the file names no active configuration, when the name matches none in the
    // file (even if the database has one so named), or when creating it was refused. What was
    // merged stays, hence the true.
    if (!ToInt(activeId, id) || id < 1)
    {
        Exception("No Active Configuration Found in File");
        return true;
    }
    pugi::xml_document status;
    // Comes after the loop because the id may stem from a creation. isDynamic cannot be empty
    // here: activeId changes only for a non-empty active name, and that case was checked at the
    // start.
    if (!Answer(m_db.ActivateConfiguration(id, isDynamic), status))
    {
        return Failed(Format("Error: Failed Activating Configuration '%s'", active));
    }
    if (!Find(status, "Status"))
        Exception(HasFaultString(status)
                      ? Format("Activate Configuration %s: %s", active, FaultString(status))
                      : Format("Could Not Activate Configuration '%s'", active));
    return true;
}
