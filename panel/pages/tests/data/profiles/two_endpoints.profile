<Profile Name="UserDefine">
  <Endpoint Name="Speakers" DataFlow="Out">
    <ApoEffect Name="SpeakerVol">
      <Property Name="Enable_SMART_VOLUME_GFX" Value="0" UIName="" ValueType="" Args="" ArgsType="" />
    </ApoEffect>
    <ApoEffect Name="SpeakerVirtual">
      <Property Name="Enable_SS_LFX" Value="1" UIName="" ValueType="" Args="" ArgsType="" />
      <Property Name="SS_LF_ANGLE" Value="-45" UIName="" ValueType="" Args="" ArgsType="" />
      <Property Name="" Value="1" UIName="__Manual" ValueType="" Args="" ArgsType="" />
    </ApoEffect>
    <ApoEffect Name="SpeakerSetting">
      <Property Name="VolumeControl" Value="-10.5" UIName="" ValueType="" Args="1" ArgsType="" />
      <Property Name="DefaultDeviceControl" Value="1" UIName="" ValueType="" Args="" ArgsType="" />
    </ApoEffect>
  </Endpoint>
  <Endpoint Name="Mic" DataFlow="In">
    <ApoEffect Name="MicInMagicVoice">
      <Property Name="Enable_MAGICVOICE" Value="1" UIName="" ValueType="" Args="" ArgsType="" />
      <Property Name="MagicVoice_Selection" Value="2" UIName="" ValueType="" Args="" ArgsType="" />
    </ApoEffect>
  </Endpoint>
</Profile>
