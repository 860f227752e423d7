using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using Orvex.Interop;

namespace Orvex.Tests
{
    // The package tarball as `./run package` leaves it in build/package, unpacked once per process.
    static class PackageTests
    {
        static readonly string[] Libraries = { "OrvexSDK", "Morwire", "Kelvo", "Texbridge" };
        const string Plugins = "Runtime/Plugins/x86_64";
        const string WindowsHelpers = "Editor/PlayerHelpers~/Windows";

        public static void Register()
        {
            TestRunner.Add("package", "TarballHoldsTheLayoutUnityInstalls", () =>
            {
                var package = Unpacked.Get();
                Check.Equal("package", string.Join("|", Directory.GetFileSystemEntries(package.Top).Select(Path.GetFileName)),
                            "the tarball's only top folder");
                var required = new List<string>
                {
                    "package.json", "README.md", "CHANGELOG.md", "Runtime/Orvex.Sdk.asmdef", "Editor/Orvex.Sdk.Editor.asmdef",
                    "Editor/PlayerHelpers.cs", WindowsHelpers + "/kelvo_crash_handler.exe",
                };
                foreach (var library in Libraries)
                {
                    required.Add(Plugins + "/" + library + ".dll");
                    required.Add(Plugins + "/lib" + library + ".so");
                }
                foreach (var file in required)
                    Check.True(File.Exists(package.PathOf(file)), "package/" + file);
                // The editor script looks for its helpers where the package puts them.
                Check.True(File.ReadAllText(package.PathOf("Editor/PlayerHelpers.cs")).Contains("\"Editor/PlayerHelpers~\""),
                           "PlayerHelpers.cs names the helpers' folder");

                // An immutable package ignores an asset without a .meta; folders ending in '~' are hidden.
                var guids = new Dictionary<string, string>();
                foreach (var entry in package.Entries())
                {
                    if (entry.EndsWith(".meta"))
                    {
                        var asset = entry.Substring(0, entry.Length - 5);
                        Check.True(File.Exists(package.PathOf(asset)) || Directory.Exists(package.PathOf(asset)),
                                   entry + " belongs to an asset");
                        var guid = Regex.Match(File.ReadAllText(package.PathOf(entry)), @"^guid: ([0-9a-f]{32})$", RegexOptions.Multiline);
                        Check.True(guid.Success, entry + " has a GUID");
                        string other;
                        Check.True(!guids.TryGetValue(guid.Groups[1].Value, out other), entry + " shares its GUID with " + other);
                        guids[guid.Groups[1].Value] = entry;
                    }
                    else if (!entry.Split('/').Any(part => part.EndsWith("~")))
                    {
                        Check.True(File.Exists(package.PathOf(entry + ".meta")), entry + " has a .meta");
                    }
                    Check.True(!entry.EndsWith(".debug"), entry + ": debug information stays outside the package");
                }

                var manifest = File.ReadAllText(package.PathOf("package.json"));
                Check.True(manifest.Contains("\"name\": \"com.orvex.sdk\""), "package name");
                Check.True(package.Tarball.EndsWith("com.orvex.sdk-" + JsonText(manifest, "version") + ".tgz"),
                           "the tarball is named for the version in package.json: " + package.Tarball);
                Check.True(Regex.IsMatch(manifest, "\"unity\": \"\\d+\\.\\d+\""), "package.json names the Unity version");
                var samples = Regex.Matches(manifest, "\"path\": \"([^\"]+)\"").Cast<Match>().Select(m => m.Groups[1].Value).ToArray();
                Check.True(samples.Length > 0, "package.json declares samples");
                foreach (var sample in samples)
                    Check.True(sample.StartsWith("Samples~/") && Directory.GetFiles(package.PathOf(sample), "*.cs").Length > 0,
                               "sample " + sample + " holds a script");

                Check.Equal("Editor,LinuxStandalone64,WindowsStandalone64",
                            IncludePlatforms(package.PathOf("Runtime/Orvex.Sdk.asmdef")), "runtime assembly platforms");
                Check.Equal("Editor", IncludePlatforms(package.PathOf("Editor/Orvex.Sdk.Editor.asmdef")), "editor assembly platforms");
            });

            TestRunner.Add("package", "PluginsAreImportedForTheEditorAndPlayerOfTheirOS", () =>
            {
                var package = Unpacked.Get();
                var cases = new[]
                {
                    new { Suffix = ".dll", Prefix = "", Os = "Windows", Player = "Standalone/Win64", Other = "Standalone/Linux64",
                          Excluded = "Exclude Linux64", Included = "Exclude Win64" },
                    new { Suffix = ".so", Prefix = "lib", Os = "Linux", Player = "Standalone/Linux64", Other = "Standalone/Win64",
                          Excluded = "Exclude Win64", Included = "Exclude Linux64" },
                };
                foreach (var c in cases)
                    foreach (var library in Libraries)
                    {
                        var meta = Plugins + "/" + c.Prefix + library + c.Suffix + ".meta";
                        var platforms = PluginPlatforms(File.ReadAllText(package.PathOf(meta)));
                        Func<string, string, string> setting = (platform, key) =>
                        {
                            Dictionary<string, string> values;
                            string value;
                            return platforms.TryGetValue(platform, out values) && values.TryGetValue(key, out value) ? value : null;
                        };
                        Check.Equal("1", setting("Editor/Editor", "enabled"), meta + ": editor enabled");
                        Check.Equal(c.Os, setting("Editor/Editor", "OS"), meta + ": editor OS");
                        Check.Equal("x86_64", setting("Editor/Editor", "CPU"), meta + ": editor CPU");
                        Check.Equal("1", setting(c.Player, "enabled"), meta + ": " + c.Player + " enabled");
                        Check.Equal("x86_64", setting(c.Player, "CPU"), meta + ": " + c.Player + " CPU");
                        foreach (var off in new[] { c.Other, "Standalone/Win", "Standalone/OSXUniversal" })
                            Check.Equal("0", setting(off, "enabled"), meta + ": " + off + " disabled");
                        Check.Equal("1", setting("/Any", c.Excluded), meta + ": " + c.Excluded);
                        Check.Equal("0", setting("/Any", c.Included), meta + ": " + c.Included);
                        Check.Equal("0", setting("/Any", "Exclude Editor"), meta + ": Exclude Editor");
                    }
            });

            TestRunner.Add("package", "EveryDllImportIsExportedByThePackagedLibraries", () =>
            {
                var package = Unpacked.Get();
                var imports = new HashSet<Tuple<string, string>>();
                foreach (var source in Directory.GetFiles(package.PathOf("Runtime"), "*.cs", SearchOption.AllDirectories))
                    foreach (var import in DllImports(File.ReadAllText(source), source)) imports.Add(import);
                // The scan misses nothing that the compiled package declares.
                int reflected = 0;
                foreach (var type in typeof(OrvexNative).Assembly.GetTypes())
                    foreach (var method in type.GetMethods(BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic))
                    {
                        var attribute = (DllImportAttribute)method.GetCustomAttributes(typeof(DllImportAttribute), false).FirstOrDefault();
                        if (attribute == null) continue;
                        var import = Tuple.Create(attribute.Value, attribute.EntryPoint ?? method.Name);
                        Check.True(imports.Contains(import), "the source scan found " + import);
                        reflected++;
                    }
                Check.True(reflected >= 20, "DllImports of the compiled package: " + reflected);

                var missing = new List<string>();
                foreach (var library in imports.Select(i => i.Item1).Distinct())
                {
                    Check.True(Libraries.Contains(library), "DllImport of a packaged library: " + library);
                    var dll = PeFile.Read(package.PathOf(Plugins + "/" + library + ".dll")).Exports;
                    var so = ElfDynamicSymbols(package.PathOf(Plugins + "/lib" + library + ".so"));
                    foreach (var import in imports.Where(i => i.Item1 == library))
                    {
                        if (!dll.Contains(import.Item2)) missing.Add(library + ".dll: " + import.Item2);
                        if (!so.Contains(import.Item2)) missing.Add("lib" + library + ".so: " + import.Item2);
                    }
                }
                Check.Equal("", string.Join(", ", missing), "entry points missing from the packaged libraries " +
                            "(is the tarball older than the sources? ./run package makes it anew)");
            });

            TestRunner.Add("package", "DebugInformationIsSplitOffBesideThePackage", () =>
            {
                var package = Unpacked.Get();
                var binaries = Directory.GetFiles(package.PathOf(Plugins)).Where(f => !f.EndsWith(".meta"))
                    .Concat(Directory.GetFiles(package.PathOf(WindowsHelpers))).ToArray();
                Check.True(binaries.Length >= 9, "binaries in the package: " + binaries.Length);
                foreach (var binary in binaries)
                {
                    var name = Path.GetFileName(binary);
                    bool windows = !name.EndsWith(".so");
                    var debugFile = Path.Combine(package.Symbols, windows ? "windows" : "linux", name + ".debug");
                    Check.True(File.Exists(debugFile), name + ": its debug information in " + debugFile);
                    var sections = windows ? PeFile.Read(binary).Sections : ElfSections(binary);
                    Check.True(sections.Contains(".gnu_debuglink"), name + " links its debug file");
                    Check.True(!sections.Contains(".debug_info"), name + " holds no debug information");
                    var debugSections = windows ? PeFile.Read(debugFile, withExports: false).Sections : ElfSections(debugFile);
                    Check.True(debugSections.Contains(".debug_info"), name + ".debug holds the debug information");
                    if (windows) Check.Equal(0x8664, PeFile.Read(binary).Machine, name + ": x86-64");
                }
                foreach (var library in Libraries)
                {
                    var dynamic = Run("readelf", "-d -W", package.PathOf(Plugins + "/lib" + library + ".so"));
                    Check.True(Regex.IsMatch(dynamic, @"\((RUNPATH|RPATH)\)[^\n]*\[\$ORIGIN\]"),
                               "lib" + library + ".so finds the libraries beside it: " + dynamic);
                }
            });
        }

        static string JsonText(string json, string key)
        {
            var match = Regex.Match(json, "\"" + key + "\": \"([^\"]*)\"");
            return match.Success ? match.Groups[1].Value : null;
        }

        // includePlatforms of an asmdef, sorted and joined by commas.
        static string IncludePlatforms(string asmdef)
        {
            var list = Regex.Match(File.ReadAllText(asmdef), "\"includePlatforms\": \\[([^\\]]*)\\]");
            Check.True(list.Success, asmdef + " has includePlatforms");
            return string.Join(",", Regex.Matches(list.Groups[1].Value, "\"([^\"]+)\"").Cast<Match>()
                .Select(m => m.Groups[1].Value).OrderBy(p => p, StringComparer.Ordinal));
        }

        // A PluginImporter's platformData: "Editor/Editor", "Standalone/Win64", "/Any" ... -> enabled and settings.
        static Dictionary<string, Dictionary<string, string>> PluginPlatforms(string meta)
        {
            Check.True(meta.Contains("\nPluginImporter:\n"), "a PluginImporter");
            var platforms = new Dictionary<string, Dictionary<string, string>>();
            Dictionary<string, string> current = null;
            bool keyNext = false;
            foreach (var line in meta.Split('\n'))
            {
                Match m;
                if (line == "  - first:")
                {
                    keyNext = true;
                }
                else if (keyNext && (m = Regex.Match(line, @"^      ([^:]*): ?(\S*)\s*$")).Success)
                {
                    current = new Dictionary<string, string>();
                    platforms[m.Groups[1].Value + "/" + m.Groups[2].Value] = current;
                    keyNext = false;
                }
                else if (current != null && (m = Regex.Match(line, @"^      enabled: (\d)$")).Success)
                {
                    current["enabled"] = m.Groups[1].Value;
                }
                else if (current != null && (m = Regex.Match(line, @"^        ([^:]+): (.*?)\s*$")).Success)
                {
                    current[m.Groups[1].Value] = m.Groups[2].Value;
                }
            }
            return platforms;
        }

        // (library, entry point) of every [DllImport] in one C# source; the library is a literal or the file's
        // `const string Library`.
        static IEnumerable<Tuple<string, string>> DllImports(string text, string file)
        {
            var constant = Regex.Match(text, "const\\s+string\\s+Library\\s*=\\s*\"([^\"]+)\"");
            var pattern = new Regex(@"\[DllImport\(\s*(?<lib>[^,\)]+)(?<args>[^\]]*)\]\s*(?:\[[^\]]*\]\s*)*" +
                                    @"(?:(?:public|internal|private|static|extern|unsafe)\s+)+[^(;{}]*?\b(?<name>\w+)\s*\(");
            foreach (Match m in pattern.Matches(text))
            {
                var lib = m.Groups["lib"].Value.Trim();
                if (lib.StartsWith("\"")) lib = lib.Trim('"');
                else if (lib == "Library" && constant.Success) lib = constant.Groups[1].Value;
                else throw new CheckFailed(file + ": cannot resolve the library " + lib);
                var entry = Regex.Match(m.Groups["args"].Value, "EntryPoint\\s*=\\s*\"([^\"]+)\"");
                yield return Tuple.Create(lib, entry.Success ? entry.Groups[1].Value : m.Groups["name"].Value);
            }
        }

        static HashSet<string> ElfDynamicSymbols(string file)
        {
            var symbols = new HashSet<string>();
            foreach (var line in Run("nm", "-D --defined-only", file).Split('\n'))
            {
                var parts = line.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries);
                if (parts.Length == 3) symbols.Add(parts[2].Split('@')[0]);
            }
            return symbols;
        }

        static HashSet<string> ElfSections(string file)
        {
            var sections = new HashSet<string>();
            foreach (Match m in Regex.Matches(Run("readelf", "-S -W", file), @"^\s*\[\s*\d+\]\s+(\S+)", RegexOptions.Multiline))
                sections.Add(m.Groups[1].Value);
            return sections;
        }

        static string Run(string program, string arguments, string file)
        {
            var info = new ProcessStartInfo(program, arguments + " \"" + file + "\"")
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            using (var process = Process.Start(info))
            {
                var stderr = process.StandardError.ReadToEndAsync();
                var stdout = process.StandardOutput.ReadToEnd();
                process.WaitForExit();
                if (process.ExitCode != 0)
                    throw new CheckFailed(program + " " + arguments + " " + file + " failed: " + stderr.Result);
                return stdout;
            }
        }

        sealed class Unpacked
        {
            public string Tarball, Top, Symbols;
            static Unpacked instance;

            public string PathOf(string relative) { return Path.Combine(Top, "package", relative); }

            // Every file and folder below package/, as relative paths with '/'.
            public IEnumerable<string> Entries()
            {
                var root = Path.Combine(Top, "package");
                return Directory.GetFileSystemEntries(root, "*", SearchOption.AllDirectories)
                    .Select(p => p.Substring(root.Length + 1).Replace('\\', '/'));
            }

            public static Unpacked Get()
            {
                if (instance != null) return instance;
                var dir = Environment.GetEnvironmentVariable("ORVEX_PACKAGE_DIR");
                var tarballs = dir != null && Directory.Exists(dir) ? Directory.GetFiles(dir, "com.orvex.sdk-*.tgz") : new string[0];
                if (tarballs.Length == 0)
                    throw new SkipException("no package tarball in " + (dir ?? "ORVEX_PACKAGE_DIR (unset)") + "; ./run package makes it");
                Check.Equal(1, tarballs.Length, "tarballs in " + dir);
                var top = Path.Combine(TestEnvironment.ConfigDir, "unpacked-package");
                Directory.CreateDirectory(top);
                Run("tar", "-xzf", tarballs[0] + "\" -C \"" + top);
                instance = new Unpacked
                {
                    Tarball = tarballs[0],
                    Top = top,
                    Symbols = tarballs[0].Substring(0, tarballs[0].Length - ".tgz".Length) + "-symbols",
                };
                return instance;
            }
        }
    }

    // The parts of a PE file (DLL or EXE) the package checks: machine, section names, exported names.
    sealed class PeFile
    {
        public int Machine;
        public HashSet<string> Sections = new HashSet<string>();
        public HashSet<string> Exports = new HashSet<string>();

        struct Section
        {
            public uint VirtualAddress, VirtualSize, RawPointer, RawSize;
        }

        /// <param name="withExports">False for a file of debug information only, whose other sections are empty.</param>
        public static PeFile Read(string path, bool withExports = true)
        {
            var bytes = File.ReadAllBytes(path);
            var pe = new PeFile();
            int header = BitConverter.ToInt32(bytes, 0x3C);
            if (header < 0 || header + 24 > bytes.Length || BitConverter.ToUInt32(bytes, header) != 0x4550)
                throw new CheckFailed(path + " is no PE file");
            int coff = header + 4;
            pe.Machine = BitConverter.ToUInt16(bytes, coff);
            int sectionCount = BitConverter.ToUInt16(bytes, coff + 2);
            uint symbolTable = BitConverter.ToUInt32(bytes, coff + 8);
            uint symbolCount = BitConverter.ToUInt32(bytes, coff + 12);
            int optional = coff + 20;
            int optionalSize = BitConverter.ToUInt16(bytes, coff + 16);
            var sections = new List<Section>();
            for (int i = 0; i < sectionCount; i++)
            {
                int at = optional + optionalSize + 40 * i;
                var name = Encoding.ASCII.GetString(bytes, at, 8).TrimEnd('\0');
                // Names over eight characters live in the COFF string table, as "/offset".
                if (name.StartsWith("/") && symbolTable != 0)
                    name = CString(bytes, (int)(symbolTable + symbolCount * 18 + uint.Parse(name.Substring(1))));
                pe.Sections.Add(name);
                sections.Add(new Section
                {
                    VirtualSize = BitConverter.ToUInt32(bytes, at + 8),
                    VirtualAddress = BitConverter.ToUInt32(bytes, at + 12),
                    RawSize = BitConverter.ToUInt32(bytes, at + 16),
                    RawPointer = BitConverter.ToUInt32(bytes, at + 20),
                });
            }
            if (optionalSize == 0 || !withExports) return pe;
            // PE32+ keeps its data directories at 112; the export table is the first.
            if (BitConverter.ToUInt16(bytes, optional) != 0x20B) throw new CheckFailed(path + " is no 64-bit PE file");
            uint exportRva = BitConverter.ToUInt32(bytes, optional + 112);
            if (exportRva == 0) return pe;
            Func<uint, int> offset = rva =>
            {
                foreach (var s in sections)
                    if (rva >= s.VirtualAddress && rva < s.VirtualAddress + Math.Max(s.VirtualSize, s.RawSize))
                        return (int)(rva - s.VirtualAddress + s.RawPointer);
                throw new CheckFailed(path + ": address " + rva + " is in no section");
            };
            int exports = offset(exportRva);
            uint nameCount = BitConverter.ToUInt32(bytes, exports + 24);
            int names = offset(BitConverter.ToUInt32(bytes, exports + 32));
            for (int i = 0; i < nameCount; i++)
                pe.Exports.Add(CString(bytes, offset(BitConverter.ToUInt32(bytes, names + 4 * i))));
            return pe;
        }

        static string CString(byte[] bytes, int at)
        {
            int end = Array.IndexOf(bytes, (byte)0, at);
            return Encoding.ASCII.GetString(bytes, at, (end < 0 ? bytes.Length : end) - at);
        }
    }
}
