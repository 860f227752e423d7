namespace Orvex.Tests
{
    // Texbridge through the Unity host simulator; filled in once the host's C interface exists.
    static class TexbridgeHostTests
    {
        public static void Register() { }
    }
}
