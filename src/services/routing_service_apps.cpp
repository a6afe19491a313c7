// Applications for per-application rules: listing running programs, picking an
// executable, process-name normalisation and the route an application takes.
#include "core/format_error.h"
#include "platform/powershell_runner.h"
#include "platform/running_processes.h"
#include "services/routing_service.h"

#include <QFileInfo>

namespace {

// The test override wins. Without one the choice is fixed at compile time, so a test can exercise
// either branch on either platform.
bool useWindowsListing(const std::optional<bool> &forTesting)
{
    if (forTesting)
        return *forTesting;
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

// Applies to each listing run separately. When the main listing runs out of time, the fallback
// starts with its own 8 seconds, so a caller may wait about 16.
constexpr std::chrono::milliseconds kListingTimeout{8000};
// The user may keep the dialog open as long as they like; the bound only reaps
// a PowerShell that never ends.
constexpr std::chrono::milliseconds kPickerTimeout{std::chrono::hours(12)};
// Icons travel inside the listing, so it may be far larger than a usual reply.
constexpr qint64 kListingMaxOutput = 32 * 1024 * 1024;

// PowerShell writes to a pipe in the console's code page unless told otherwise;
// the runner reads UTF-8.
const char *const kUtf8Output = R"PS(
$ErrorActionPreference = 'SilentlyContinue'
try { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 } catch {}
)PS";

// Each failure inside the function yields an empty string, so a missing or unreadable icon never
// drops its application from the listing. If System.Drawing did not load, the type lookup throws
// inside the try block and ends the same way. The icon is returned as PNG bytes in base64.
const char *const kIconRoutine = R"PS(
try { Add-Type -AssemblyName System.Drawing -ErrorAction Stop } catch {}
function Get-AppIconBase64([string]$Path) {
  if ([string]::IsNullOrWhiteSpace($Path)) { return '' }
  try {
    if (-not (Test-Path -LiteralPath $Path)) { return '' }
    $icon = [System.Drawing.Icon]::ExtractAssociatedIcon($Path)
    if ($null -eq $icon) { return '' }
    $bitmap = $icon.ToBitmap()
    $stream = New-Object System.IO.MemoryStream
    $bitmap.Save($stream, [System.Drawing.Imaging.ImageFormat]::Png)
    $text = [Convert]::ToBase64String($stream.ToArray())
    $stream.Dispose(); $bitmap.Dispose(); $icon.Dispose()
    return $text
  } catch { return '' }
}
)PS";

// Sort-Object -Unique keeps one process per name, so ten processes of one browser give one entry.
// The title falls back from window title to file description, product name and finally process
// name. Get-Process reports names without the extension, hence the added '.exe'. A single result
// is printed as a bare object instead of an array, and no result prints nothing, which runListing
// treats as a failed run.
const char *const kListingTemplate = R"PS(
__ICON_SCRIPT__
$apps = @(Get-Process | Where-Object { $_.ProcessName } | Sort-Object ProcessName -Unique | ForEach-Object {
  $process = $_
  $path = ''
  try { if ($process.Path) { $path = [string]$process.Path } } catch { $path = '' }
  $title = ''
  try { $title = [string]$process.MainWindowTitle } catch { $title = '' }
  if ([string]::IsNullOrWhiteSpace($title) -and $path) {
    try {
      $version = [System.Diagnostics.FileVersionInfo]::GetVersionInfo($path)
      if (-not [string]::IsNullOrWhiteSpace($version.FileDescription)) { $title = [string]$version.FileDescription }
      elseif (-not [string]::IsNullOrWhiteSpace($version.ProductName)) { $title = [string]$version.ProductName }
    } catch {}
  }
  if ([string]::IsNullOrWhiteSpace($title)) { $title = [string]$process.ProcessName }
  [PSCustomObject]@{
    title = $title
    processName = [string]$process.ProcessName + '.exe'
    path = $path
    iconBase64 = [string](Get-AppIconBase64 $path)
  }
})
if ($apps.Count -eq 1) { $apps[0] | ConvertTo-Json -Compress } elseif ($apps.Count -gt 1) { $apps | ConvertTo-Json -Compress }
)PS";

// Asks CIM instead of Get-Process. Win32_Process names already carry their extension, so nothing
// is appended, and processes without an executable path are left out. The title is just the name,
// since no window title or version data is read here.
const char *const kFallbackTemplate = R"PS(
__ICON_SCRIPT__
$apps = @(Get-CimInstance -ClassName Win32_Process -ErrorAction SilentlyContinue |
  Where-Object { $_.ExecutablePath -and $_.Name } | Sort-Object Name -Unique | ForEach-Object {
  [PSCustomObject]@{
    title = [string]$_.Name
    processName = [string]$_.Name
    path = [string]$_.ExecutablePath
    iconBase64 = [string](Get-AppIconBase64 ([string]$_.ExecutablePath))
  }
})
if ($apps.Count -eq 1) { $apps[0] | ConvertTo-Json -Compress } elseif ($apps.Count -gt 1) { $apps | ConvertTo-Json -Compress }
)PS";

// Cancelling exits with code 0 and prints nothing, so pickWindowsExecutable recognises it by the
// empty output and not by the exit code. The icon is left empty, which is why this script needs no
// icon routine.
const char *const kPickerScript = R"PS(
Add-Type -AssemblyName System.Windows.Forms
$dialog = New-Object System.Windows.Forms.OpenFileDialog
$dialog.Title = 'Выберите приложение'
$dialog.Filter = 'Приложения (*.exe)|*.exe'
$dialog.CheckFileExists = $true
$dialog.Multiselect = $false
if ($dialog.ShowDialog() -ne [System.Windows.Forms.DialogResult]::OK) { exit 0 }
$path = [string]$dialog.FileName
$title = [System.IO.Path]::GetFileNameWithoutExtension($path)
try {
  $version = [System.Diagnostics.FileVersionInfo]::GetVersionInfo($path)
  if (-not [string]::IsNullOrWhiteSpace($version.FileDescription)) { $title = [string]$version.FileDescription }
  elseif (-not [string]::IsNullOrWhiteSpace($version.ProductName)) { $title = [string]$version.ProductName }
} catch {}
[PSCustomObject]@{
  title = [string]$title
  processName = [System.IO.Path]::GetFileName($path)
  path = $path
  iconBase64 = ''
} | ConvertTo-Json -Compress
)PS";

// The encoding prologue has to come first, because it must take effect before the script prints
// anything. A template without the marker passes through with only the prologue added.
QString withIconRoutine(const char *templateText)
{
    QString script = QString::fromUtf8(templateText);
    const qsizetype at = script.indexOf(QLatin1String("__ICON_SCRIPT__"));
    if (at >= 0)
        script.replace(at, qsizetype(qstrlen("__ICON_SCRIPT__")), QString::fromUtf8(kIconRoutine));
    return QString::fromUtf8(kUtf8Output) + script;
}

// The trimmed output of a listing run that ended well; nothing for a failed run.
QCoro::Task<std::optional<QString>> runListing(QString script)
{
    // Exceptions from the runner become an empty result here, so loadRunningApps can go on to the
    // fallback instead of failing.
    try {
        PowerShellRunner::RunOptions options;
        options.maxOutputBytes = kListingMaxOutput;
        const ProcessResult result = co_await PowerShellRunner::run(std::move(script), kListingTimeout, {}, options);
        const QString output = result.stdoutText.trimmed();
        // Truncated output would be JSON cut off in the middle, so it counts as a failed run even
        // when the exit code is 0.
        if (result.exitCode != 0 || result.stdoutTruncated || output.isEmpty())
            co_return std::nullopt;
        co_return output;
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

QString scriptWithUtf8Output(const char *script) { return QString::fromUtf8(kUtf8Output) + QString::fromUtf8(script); }

QString windowsListingScript() { return withIconRoutine(kListingTemplate); }
QString windowsFallbackListingScript() { return withIconRoutine(kFallbackTemplate); }
QString windowsPickerScript() { return scriptWithUtf8Output(kPickerScript); }

// `dialog` is a copy: the one set may be replaced while the dialog is open.
QCoro::Task<std::optional<RunningAppInfo>> pickWithFileDialog(RoutingService::ExecutableFileDialog dialog)
{
    // Without a registered dialog the answer is the same as for a cancelled one.
    if (!dialog)
        co_return std::nullopt;
    const std::optional<QString> picked = co_await dialog();
    if (!picked)
        co_return std::nullopt;
    const QFileInfo file(*picked);
    // The dialog's answer is checked again: a directory or a path that does not exist is refused.
    if (!file.isFile() || file.fileName().trimmed().isEmpty())
        co_return std::nullopt;
    RunningAppInfo info;
    // completeBaseName drops only the last suffix, so "app.v2.exe" is titled "app.v2". For
    // ".hidden" it is empty, and the full file name is used instead.
    info.title = file.completeBaseName().isEmpty() ? file.fileName() : file.completeBaseName();
    info.processName = file.fileName();
    info.path = file.absoluteFilePath();
    co_return info;
}

} // namespace

void RoutingService::setUseWindowsAppListingForTesting(std::optional<bool> useWindows)
{
    // The value stays on the shared instance until it is set again; std::nullopt restores the
    // platform's own choice.
    instance()._useWindowsListingForTesting = useWindows;
}

// An empty string restores the real /proc.
void RoutingService::setProcRootForTesting(const QString &procRoot) { instance()._procRootForTesting = procRoot; }

void RoutingService::setExecutableFileDialog(ExecutableFileDialog dialog)
{
    instance()._executableFileDialog = std::move(dialog);
}

// Throws FormatError when the text is not JSON. Entries that are not objects or have a blank
// process name are skipped silently, so valid JSON can still give an empty list.
QList<RunningAppInfo> RoutingService::_readAppListing(const QString &output)
{
    const auto parsed = json::parse(output.toUtf8());
    if (!parsed)
        throw FormatError(QStringLiteral("The application listing is not JSON"));
    // One application arrives as a bare object, so it is wrapped in an array and the loop below
    // handles both shapes. A bare number or string is wrapped too and then skipped as a
    // non-object.
    const Json items = parsed->is_array() ? *parsed : Json::array({*parsed});
    QList<RunningAppInfo> apps;
    for (const Json &item : items) {
        if (!item.is_object())
            continue;
        RunningAppInfo info = RunningAppInfo::fromJson(item);
        if (info.processName.trimmed().isEmpty())
            continue;
        apps << info;
    }
    return apps;
}

// Built by the same functions that supply the scripts for the real runs, so the texts listed here
// match what PowerShell receives.
QList<QPair<QString, QString>> RoutingService::_windowsAppScripts()
{
    return {{QStringLiteral("app-listing"), windowsListingScript()},
            {QStringLiteral("app-listing-fallback"), windowsFallbackListingScript()},
            {QStringLiteral("app-picker"), windowsPickerScript()}};
}

// With the Windows listing off, the processes are read straight from /proc. Otherwise the
// Get-Process script runs first and the CIM script only when that gave nothing usable. A failure
// of both scripts reaches the caller as an empty list, not as an exception.
QCoro::Task<QList<RunningAppInfo>> RoutingService::loadRunningApps()
{
    const RoutingService &self = instance();
    if (!useWindowsListing(self._useWindowsListingForTesting)) {
        const QString &procRoot = self._procRootForTesting;
        QList<RunningAppInfo> apps;
        for (const RunningProcess &process :
             RunningProcesses::listFromProc(procRoot.isEmpty() ? QStringLiteral("/proc") : procRoot)) {
            // The /proc listing supplies no separate title here, so the process name serves as
            // both.
            RunningAppInfo info;
            info.title = process.name;
            info.processName = process.name;
            info.path = process.path;
            apps << info;
        }
        co_return apps;
    }

    const std::optional<QString> output = co_await runListing(windowsListingScript());
    QList<RunningAppInfo> apps;
    if (output) {
        try {
            apps = _readAppListing(*output);
        } catch (const std::exception &) {
            // Malformed output is handled like an empty listing, which leads to the fallback
            // below.
            apps.clear();
        }
    }
    if (!apps.isEmpty())
        co_return apps;
    co_return co_await _loadWindowsAppsFallback();
}

// The last attempt: a failed run and unreadable output both end as an empty list, with no further
// retry.
QCoro::Task<QList<RunningAppInfo>> RoutingService::_loadWindowsAppsFallback()
{
    const std::optional<QString> output = co_await runListing(windowsFallbackListingScript());
    if (!output)
        co_return QList<RunningAppInfo>{};
    try {
        co_return _readAppListing(*output);
    } catch (const std::exception &) {
        co_return QList<RunningAppInfo>{};
    }
}

// Cancelling, a failed script and an unusable reply all give std::nullopt, so the caller cannot
// tell them apart.
QCoro::Task<std::optional<RunningAppInfo>> RoutingService::pickWindowsExecutable()
{
    if (!useWindowsListing(instance()._useWindowsListingForTesting))
        co_return co_await pickWithFileDialog(instance()._executableFileDialog);
    try {
        PowerShellRunner::RunOptions options;
        // Windows Forms file dialogs need a single-threaded apartment; without it ShowDialog
        // fails.
        options.singleThreadedApartment = true;
        const ProcessResult result =
            co_await PowerShellRunner::run(windowsPickerScript(), kPickerTimeout, {}, options);
        const QString output = result.stdoutText.trimmed();
        if (result.exitCode != 0 || result.stdoutTruncated || output.isEmpty())
            co_return std::nullopt;
        const auto parsed = json::parse(output.toUtf8());
        // The picker prints exactly one object, so an array is refused here, unlike in
        // _readAppListing.
        if (!parsed || !parsed->is_object())
            co_return std::nullopt;
        RunningAppInfo info = RunningAppInfo::fromJson(*parsed);
        if (info.processName.trimmed().isEmpty())
            co_return std::nullopt;
        co_return info;
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

// Reduces a path or name to the bare file name and keeps its letter case. For Windows,
// "C:\Apps\Foo.EXE" gives "Foo.EXE" and "foo" gives "foo.exe"; otherwise no extension is added.
QString RoutingService::normalizeProcessName(const QString &nameOrPath, bool isWindows)
{
    const QString trimmed = nameOrPath.trimmed();
    // Both separators are recognised on every platform, and the later one wins. lastIndexOf gives
    // -1 for a missing separator, so a plain name has a negative cut. A path ending in a separator
    // gives an empty name.
    const qsizetype cut = std::max(trimmed.lastIndexOf(QLatin1Char('\\')), trimmed.lastIndexOf(QLatin1Char('/')));
    const QString name = cut < 0 ? trimmed : trimmed.mid(cut + 1);
    if (name.isEmpty() || !isWindows)
        return name;
    if (name.toLower().endsWith(QLatin1String(".exe")))
        return name;
    return name + QStringLiteral(".exe");
}

// The user's rules are tried in list order and the first match decides, ahead of the preset.
// Within the preset the proxy list is checked before the direct list, so a name in both goes
// through the proxy, as does a name that matches nothing.
RoutingDecision RoutingService::decideProcessRoute(const QList<CustomRoutingRule> &rules, const RoutingPreset &preset,
                                                   const QString &processName)
{
    // Rule values and the given name pass through the same normalisation and lower-casing, so a
    // rule holding a full path matches a bare process name in any letter case.
    const QString key = normalizeProcessName(processName).toLower();
    const auto matches = [&key](const QString &value) { return normalizeProcessName(value).toLower() == key; };
    for (const CustomRoutingRule &rule : rules) {
        if (rule.target == CustomRoutingTarget::process && matches(rule.value))
            return RoutingDecision{rule.type, QStringLiteral("Ваше правило")};
    }
    if (std::any_of(preset.proxyProcesses.begin(), preset.proxyProcesses.end(), matches))
        return RoutingDecision{CustomRoutingType::proxy, QStringLiteral("Пресет")};
    if (std::any_of(preset.directProcesses.begin(), preset.directProcesses.end(), matches))
        return RoutingDecision{CustomRoutingType::direct, QStringLiteral("Пресет")};
    return RoutingDecision{CustomRoutingType::proxy, QStringLiteral("По умолчанию")};
}
