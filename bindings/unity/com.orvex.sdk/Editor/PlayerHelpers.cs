#if UNITY_EDITOR
using System;
using System.IO;
using UnityEditor;
using UnityEditor.Callbacks;
using UnityEngine;

namespace Orvex.Editor
{
    /// <summary>
    /// Copies the reporter's helper programs (kelvo_crash_handler.exe and the modules shipped with it) beside
    /// the executable of a built player: the library starts the crash handler from there, and Unity copies
    /// only plugins into a player. Without them the SDK works but crashes are not captured.
    /// </summary>
    public static class PlayerHelpers
    {
        // Below the package folder, one folder per player OS; "~" hides it from Unity's importer.
        const string HelpersFolder = "Editor/PlayerHelpers~";
        const string PackageName = "com.orvex.sdk";

        [PostProcessBuild(100)]
        public static void CopyBesidePlayer(BuildTarget target, string pathToBuiltProject)
        {
            string os;
            if (target == BuildTarget.StandaloneWindows64) os = "Windows";
            else if (target == BuildTarget.StandaloneLinux64) os = "Linux";
            else return;
            try
            {
                // Unity resolves "Packages/<name>" to wherever the package was installed from.
                var source = Path.Combine(Path.GetFullPath("Packages/" + PackageName), HelpersFolder, os);
                if (!Directory.Exists(source))
                {
                    // Linux players need none; a Windows package always holds the crash handler.
                    if (target == BuildTarget.StandaloneWindows64)
                        Debug.LogError("Orvex SDK: " + source + " is missing, so the player gets no crash handler; " +
                                       "reinstall the package");
                    return;
                }
                // The path is the executable's for both players.
                var playerDir = Path.GetDirectoryName(Path.GetFullPath(pathToBuiltProject));
                foreach (var file in Directory.GetFiles(source))
                {
                    var destination = Path.Combine(playerDir, Path.GetFileName(file));
                    File.Copy(file, destination, true);
                    Debug.Log("Orvex SDK: copied " + Path.GetFileName(file) + " beside the player in " + playerDir);
                }
            }
            catch (Exception e)
            {
                // The player is built either way; say clearly what it lacks.
                Debug.LogError("Orvex SDK: could not copy the crash handler beside the player (" + e.Message +
                               "); the game runs, but its crashes are not captured");
            }
        }
    }
}
#endif
