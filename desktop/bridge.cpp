/*
 * Carries a page's call from admission to its answer. invoke refuses it, passes a shell service to
 * the platform, or starts run_wrapper, either on the delivering thread or on the worker pool.
 * run_wrapper decodes the payload into one of several prepared call types and serves it on the
 * spot or hands it to the blocking pool, whose task then sends the reply. Errors travel through
 * the same reply as results. Queued tasks hold the bare bridge pointer or a reference to its
 * services, so the bridge must outlive them.
 */
#include "desktop/bridge.h"

#include <cstdio>

#include <variant>

#include "core/backend_session/backend_services.h"
#include "core/commands/files_commands.h"
#include "core/commands/project_sync_apply.h"
#include "core/commands/runner.h"
#include "core/json/write.h"
#include "desktop/app_config.h"
#include "desktop/command_table.h"
#include "desktop/instrumentation.h"
#include "desktop/legal_save.h"
#include "desktop/media_campaign.h"

namespace corv::desktop {
namespace {

using json::Value;
using project_dataset::FilesRescanProgress;
using project_dataset::ProjectSyncApplyProgress;

Answer answer_of(commands::CommandResult result) {
  if (!result) return std::unexpected(result.error().display());
  return json::compact(*result);
}

// The answer text as the runner wrote it, moved on: no parse, no second write.
Answer answer_of(std::expected<std::string, commands::CommandError> result) {
  if (!result) return std::unexpected(result.error().display());
  return std::move(*result);
}

// The channel sender of a call, or one that drops every message when the page named no sender.
std::function<void(std::string_view)> channel_for(const Call& call, std::uint64_t id) {
  // The sender is empty both when the call has no way to open channels and when opening one
  // returned nothing.
  ChannelSend send = call.open_channel ? call.open_channel(id) : ChannelSend();
  return [send = std::move(send)](std::string_view text) {
    // The sender's result is ignored: work goes on to its end even if the page can no longer
    // receive progress.
    if (send) send(std::string(text));
  };
}

// Native path bytes need not be UTF-8, but JSON text must be.
std::string path_text(const std::filesystem::path& path) { return json::to_utf8_lossy(path.native()); }

}  // namespace

// The platform and the pools are held by reference and must outlive the bridge. The campaign may
// be null, which means that campaign mode is off.
Bridge::Bridge(std::shared_ptr<backend_session::BackendServices> services,
               std::shared_ptr<InstrumentationLog> instrumentation, std::shared_ptr<MediaCampaignLaunch> campaign,
               ShellPlatform& platform, TaskPools& pools)
    : services_(std::move(services)),
      instrumentation_(std::move(instrumentation)),
      campaign_(std::move(campaign)),
      platform_(platform),
      pools_(pools) {}

void Bridge::invoke(Call call) {
  // Admission comes before the payload is looked at, so a refused call never has its arguments
  // decoded.
  const Admission admission = admit_command(call.command, call.window_label, call.local_page);
  if (admission != Admission::admitted) return call.reply(std::unexpected(admission_refusal(admission, call.command)));
  if (call.command.starts_with("plugin:")) return platform_.service_call(call);

  // The row is used without a test: an admitted key that reaches this point must come from the
  // command table, because every granted service starts with "plugin:" and has left above. A
  // granted service without that prefix would break this.
  const auto row = find_shell_command(call.command);
  if (row->kind == CommandKind::synchronous) return run_wrapper(call);
  // The task and its panic handler both need the call, and it must survive the return of invoke,
  // so they share ownership.
  auto shared = std::make_shared<Call>(std::move(call));
  pools_.workers.submit([this, shared] { run_wrapper(*shared); },
                        [shared](std::string panic) { shared->reply(std::unexpected(std::move(panic))); });
}

// Every path must either reply or pass the reply to a blocking task, exactly once; a path that
// does neither leaves the page waiting. Quitting is the one exception.
void Bridge::run_wrapper(Call& call) {
  auto prepared = prepare_call(call.command, call.payload);
  if (!prepared) return call.reply(std::unexpected(prepared.error()));
  auto& services = *services_;
  // This reference is good only while the call lives. on_blocking captures a copy of the reply,
  // since its task may run after the call is gone.
  const Reply& reply = call.reply;

  // A core command on the blocking pool: that task answers the call; this worker moves on.
  auto on_blocking = [this, reply](std::function<Answer()> work) {
    pools_.blocking.submit([reply, work = std::move(work)] { reply(work()); },
                           [reply](std::string panic) { reply(std::unexpected(std::move(panic))); });
  };

  // The prepared call is visited as a mutable value because several branches move their arguments
  // out of it; each closure that does so can run only once.
  std::visit(
      [&](auto& prepared_call) {
        using T = std::decay_t<decltype(prepared_call)>;
        if constexpr (std::is_same_v<T, CoreCall>) {
          // Read before the next statement moves the prepared call away.
          const Pool pool = prepared_call.pool;
          auto run = [&services, core = std::move(prepared_call)]() mutable {
            // Arguments that arrived as text go to the core as text, so no JSON value is built for
            // them here.
            if (core.args_text) return answer_of(commands::execute_command_text_args(services, core.core_command, *core.args_text));
            return answer_of(commands::execute_command_text(services, core.core_command, std::move(core.args)));
          };
          // Runs on the current thread, whether that is a worker or, for a synchronous command,
          // the one that delivered the call.
          if (pool == Pool::worker) return reply(run());
          on_blocking(std::move(run));
        } else if constexpr (std::is_same_v<T, SyncApplyCall>) {
          // The sink is built here, while the call still exists, because opening the channel reads
          // from it; the task keeps only the sink.
          auto sink = project_dataset::text_progress_sink<ProjectSyncApplyProgress>(channel_for(call, prepared_call.channel));
          on_blocking([&services, sink, args = std::move(prepared_call.args)]() mutable {
            return answer_of(commands::run_project_sync_apply_logged(services, std::move(args), sink));
          });
        } else if constexpr (std::is_same_v<T, RescanCall>) {
          auto sink = project_dataset::text_progress_sink<FilesRescanProgress>(channel_for(call, prepared_call.channel));
          project_dataset::FilesRescanArgs args{std::filesystem::path(prepared_call.expected_project_root)};
          on_blocking([&services, sink, args]() {
            return answer_of(commands::run_files_rescan_logged_text(services, args, sink));
          });
        } else if constexpr (std::is_same_v<T, InstrumentationStatusCall>) {
          reply(instrumentation_->status());
        } else if constexpr (std::is_same_v<T, InstrumentationRecordCall>) {
          auto& event = prepared_call.event;
          reply(instrumentation_->record_event("frontend", event.target, event.name, event.payload));
        } else if constexpr (std::is_same_v<T, InstrumentationSetEnabledCall>) {
          reply(prepared_call.enabled ? instrumentation_->start_session(std::move(prepared_call.session_label))
                                      : instrumentation_->stop_session());
        } else if constexpr (std::is_same_v<T, LegalSaveCall>) {
          // Checked before the dialog opens, so the user is not asked to choose a place for a
          // document that would then be refused.
          if (auto valid = validate_legal_document_save(prepared_call.suggested_filename, prepared_call.contents); !valid) {
            return reply(std::unexpected(valid.error()));
          }
          auto chosen = platform_.save_dialog(prepared_call.suggested_filename, {"Markdown document", {"md"}});
          if (!chosen) return reply(std::unexpected(chosen.error()));
          // Two layers: the outer result says whether the dialog worked, the inner one whether a
          // file was chosen. Cancelling is a success answered with "false", not an error.
          if (!*chosen) return reply(std::string("false"));
          auto written = write_legal_document(**chosen, prepared_call.contents);
          reply(written ? Answer(std::string("true")) : Answer(std::unexpected(written.error())));
        } else if constexpr (std::is_same_v<T, TagSheetPickerCall>) {
          auto chosen = platform_.open_file_dialog({"Tag Sheet", {"xls", "xlsx", "xlsm"}});
          if (!chosen) return reply(std::unexpected(chosen.error()));
          if (!*chosen) return reply(std::string("null"));
          // These arguments go straight to the core command, so they use its underscore keys and
          // not the page's camelCase. A missing project root is passed as an explicit null.
          Value args{{"path", path_text(**chosen)},
                     {"expected_project_root", prepared_call.expected_project_root
                                                   ? Value(*prepared_call.expected_project_root)
                                                   : Value()},
                     {"with_revision", prepared_call.with_revision}};
          // The dialog has already kept this worker busy for as long as the user took; the import
          // itself moves to the blocking pool.
          on_blocking([&services, args = std::move(args)]() mutable {
            return answer_of(commands::execute_command_text(services, "metadata_import_tag_sheet", std::move(args)));
          });
        } else if constexpr (std::is_same_v<T, CampaignContextCall>) {
          // Outside campaign mode this passes a null pointer and still answers, whereas finishing
          // a campaign is an error then.
          reply(json::compact(media_campaign_context(campaign_.get())));
        } else if constexpr (std::is_same_v<T, CampaignFinishCall>) {
          if (!campaign_) return reply(std::unexpected(std::string("media campaign mode is not active")));
          auto written = campaign_->write_result(prepared_call.result);
          // The campaign's driver watches the process, not the page: a result refused is said there too.
          if (!written) std::fprintf(stderr, "corvantiline: media campaign result not written: %s\n", written.error().c_str());
          reply(written ? Answer(std::string("null")) : Answer(std::unexpected(written.error())));
        } else if constexpr (std::is_same_v<T, QuitCall>) {
          // Does not return, so no reply is sent.
          platform_.quit();
        }
      },
      *prepared);
}

}  // namespace corv::desktop
